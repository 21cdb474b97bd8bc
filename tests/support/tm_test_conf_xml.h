// Small conf.xml texts for tests: "ref" elements, signal definitions and
// the document around them, written as the configurator writes them.
// Strings only; tests/app/tm_test_conf.h loads and checks such a document
// with the real loader and check passes.
#pragma once

#include <string>

namespace tm_test {

// A switched-on "ref" element of type tp named nm, with further attributes
// as written in the file (`port="1502" svr="1"`) and children when given.
// An empty nm gives the object no name.
inline std::string ref(const std::string& tp, const std::string& nm, const std::string& attrs,
                       const std::string& children = "") {
    std::string text = "<ref tp=\"" + tp + "\" a=\"1\" nm=\"" + nm + "\" " + attrs;
    return children.empty() ? text + "/>" : text + ">" + children + "</ref>";
}

// A signal definition named var, with further attributes.
inline std::string sig(const std::string& var, const std::string& attrs = "") {
    return "<ref tp=\"sig\" a=\"1\" var=\"" + var + "\"" + (attrs.empty() ? "" : " " + attrs) + "/>";
}

// The document: the root "REFs" of format 5, the signal section "SIGS"
// (with a calculation period of 1 s) holding sigs, then body.
inline std::string conf_doc(const std::string& sigs, const std::string& body) {
    return "<REFs ver=\"5\"><ref tp=\"SIGS\" a=\"1\" calct=\"1\">" + sigs + "</ref>" + body + "</REFs>";
}

}  // namespace tm_test
