#include "web/tm_mime_types.h"

#include <gtest/gtest.h>

namespace {

TEST(TmMimeTypes, ExactExtensionsOrTheEmptyDefault) {
    const tm_mime_types& table = tm_mime_table();
    EXPECT_EQ(table.types.size(), 15u);
    struct row {
        const char* extension;
        const char* type;
    } rows[] = {
        {".ico", "image/x-icon"},
        {".svg", "image/svg+xml"},
        {".js", "application/javascript"},
        {".midi", "audio/midi"},
        {".SVG", ""},
        {".json", ""},
        {".txt", ""},
        {"svg", ""},
        {"", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.extension);
        EXPECT_EQ(table.type_of(r.extension), r.type);
    }
}

TEST(TmMimeTypes, PublicPathsAreBuiltBeforeMain) {
    const auto& paths = tm_ws_public_paths();
    EXPECT_EQ(paths.size(), 8u);
    EXPECT_EQ(paths.count("/login.html"), 1u);
    EXPECT_EQ(paths.count("/favicon.ico"), 1u);
    EXPECT_EQ(paths.count("/Login.html"), 0u);
    tm_ws_public_paths_init();
    EXPECT_EQ(paths.size(), 8u);
}

}  // namespace
