// A "tm_send" connection's one command as the browser sends it: the
// framing waits for the whole message and closes on what can never become
// one, "file" writes an upload into the temporary folder as it arrives, and
// "log" sends a log's tail and then its live lines.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "app/tm_paths.h"
#include "qv/qv_file.h"
#include "qv/qv_log.h"
#include "qv/qv_sys.h"
#include "tests/web/tm_ws_cmd_test.h"
#include "web/tm_ws_send.h"

using namespace tm_web_test;

namespace {

// Each test drives one tm_ws_protocol_SEND object inside the process: frames go in through send(),
// and take() and status_of() show what came of them. A status of 0 means the connection is still
// open, -1 that it has closed. An open connection may have stopped listening, so reads_input() is
// checked separately.
class Send : public WebCore {
protected:
    void SetUp() override { load("<ref tp=\"sig\" a=\"1\" var=\"A\"/>", "", false); }

    // A connection of the administrator that sent the frames, one step
    // each, the first led by its session.
    tm_ws_protocol_SEND* sent(const std::vector<std::string>& frames, const std::string& user = "admin") {
        tm_ws_protocol_SEND* c = connect<tm_ws_protocol_SEND>(3);
        const std::string id = session(user) + "*";
        // Only the first frame carries the session id and its '*'. The later ones are bare pieces
        // of the same message, so a test may cut the message at any byte.
        for (size_t i = 0; i < frames.size(); ++i) send(*c, (i == 0 ? id : "") + frames[i]);
        return c;
    }
    // The input pointer is read under the connection's own mutex. Once it is null, further frames
    // from the browser are ignored, whether the connection has closed or stays open to send a log.
    static bool reads_input(tm_ws_protocol& c) {
        tm_rlock l(&c.mutex);
        return c.input != nullptr;
    }
    // The name is appended as it is, without a separator, so the folder's path has to end in '/'.
    static std::string temp(const std::string& name) { return tm_path_temp_dir() + name; }
};

// A message is word$length#payload, the length counting the payload's bytes: in send$10#abc only 3
// of 10 have come, so it waits. Status 0 marks rows that more bytes could still complete, -1 those
// that are answered or closed at once.
TEST_F(Send, FramingWaitsForTheWholeMessageAndClosesOnWhatCannotBeOne) {
    // Nineteen sevens would still fit a signed 64-bit integer, so it is the number of digits that
    // closes the connection. Eighteen digits wait although their value is far above the cap,
    // because the cap is compared only when the '#' arrives.
    const std::string digits19(19, '7');
    struct row {
        const char* name;
        std::string message;
        int status;
        std::string output;
    } rows[] = {
        {"no '$' yet", "send", 0, ""},
        {"no '#' after the length", "send$12", 0, ""},
        {"payload not all there", "send$10#abc", 0, ""},
        {"a word of 64 bytes without '$' waits", std::string(64, 'w'), 0, ""},
        {"a word of 65 bytes closes", std::string(65, 'w'), -1, ""},
        {"a long word closes with its '$' too", std::string(65, 'w') + "$0#", -1, ""},
        {"18 digits wait for their '#'", "send$" + digits19.substr(1), 0, ""},
        {"19 digits close", "send$" + digits19, -1, ""},
        {"negative length", "send$-1#", -1, ""},
        {"letter in the length", "send$1a#x", -1, ""},
        {"empty length", "send$#", -1, ""},
        {"the cap waits for its payload", "send$16777216#", 0, ""},
        {"above the cap", "send$16777217#", -1, ""},
        {"unknown word, unframed", "nope$2#ab", -1, "ERR - not supported nope"},
        {"unknown send field", "send$4#xyz#", -1, framed("ERR - UNKNOWN send")},
        {"send field without '#'", "send$3#xyz", -1, ""},
        {"get by prefix", "send$11#getXY#nope#", -1, framed("ERR - UNKNOWN get")},
        {"post", "send$10#post#nope#", -1, framed("ERR - not found <post>")},
        {"cmd by prefix", "send$13#cmds#nothing#", -1, framed("ERR - UNKNOWN cmd nothing")},
        {"the length ends the payload", "send$3#cmd#nothing#", -1, ""},
        {"an upload name of 255 bytes waits", "file$1#" + std::string(255, 'n'), 0, ""},
        {"an upload name of 256 bytes closes", "file$1#" + std::string(256, 'n'), -1, ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tm_ws_protocol_SEND* c = sent({r.message});
        EXPECT_EQ(status_of(*c), r.status);
        EXPECT_EQ(take(*c), r.output);
        // Status 0 alone would also fit a connection that has stopped listening; a waiting one
        // must still take the rest of its message.
        if (r.status == 0) {
            EXPECT_TRUE(reads_input(*c));
        }
    }
    // The whole table leaves exactly one warning, from the row one byte above the cap. Malformed
    // lengths, overlong words and unknown commands close without a warning.
    EXPECT_EQ(web.lines("WAR"), (std::vector<std::string>{std::string(k_connection) +
                                                          " длина сообщения send 16777217 больше 16777216"}));
}

TEST_F(Send, TheWordsReachTheirCommands) {
    // A user without the configurator's rights meets each command's own
    // right check: the word reached its command.
    for (const char* message :
         {"test$6#<REFs>", "apply$6#<REFs>", "backupdb$4#/tmp", "send$11#get#conf#0#"}) {
        SCOPED_TRACE(message);
        // The user "none" lacks the rights, so the commands end at their check and none of them
        // does its work, such as a backup into /tmp.
        tm_ws_protocol_SEND* c = sent({message}, "none");
        EXPECT_EQ(take(*c), framed(k_no_right));
        EXPECT_EQ(status_of(*c), -1);
    }
}

TEST_F(Send, EveryProperPrefixOfAMessageWaitsAndTheConnectionTakesOneCommand) {
    const std::string message = session("admin") + "*send$12#cmd#nothing#";
    tm_ws_protocol_SEND* c = connect<tm_ws_protocol_SEND>(3);
    // The loop stops one byte short of the end. The session id is fed byte by byte as well, so a
    // split inside it or its '*' is covered too.
    for (size_t i = 0; i + 1 < message.size(); ++i) {
        SCOPED_TRACE(i);
        send(*c, message.substr(i, 1));
        ASSERT_EQ(status_of(*c), 0);
        ASSERT_EQ(take(*c), "");
    }
    send(*c, message.substr(message.size() - 1));
    EXPECT_EQ(take(*c), framed("ERR - UNKNOWN cmd nothing"));
    EXPECT_EQ(status_of(*c), -1);
    EXPECT_FALSE(reads_input(*c));
    // This message is complete and gets an error answer on a fresh connection, as the framing
    // table shows. Silence here therefore means that the input was no longer read.
    send(*c, "send$4#xyz#");
    EXPECT_EQ(take(*c), "") << "no second command";
}

// "OK" comes when the header is complete and content is still due, "END" when the last byte is
// written. A frame that brings both gives "END" alone. With length 3, the frames "ab" and "cdef"
// store "abc" and drop "def".
TEST_F(Send, AnUploadIsWrittenAsItArrivesAndEndsAtItsLength) {
    struct row {
        const char* name;
        std::vector<std::string> frames;
        std::string file;  // the name of the file and its content after
        std::string content;
        std::vector<std::string> outputs;  // after each frame
    } rows[] = {
        {"10 bytes as 6 and 4",
         {"file$10#up.bin#", "abcdef", "ghij"},
         "up.bin",
         "abcdefghij",
         {"OK", "", "END"}},
        {"content in the header frame",
         {"file$10#up2.bin#abc", "defghij"},
         "up2.bin",
         "abcdefghij",
         {"OK", "END"}},
        {"a file shorter than its name, whole",
         {"file$2#a_long_name.bin#xy"},
         "a_long_name.bin",
         "xy",
         {"END"}},
        {"an empty file", {"file$0#empty.bin#"}, "empty.bin", "", {"END"}},
        {"the name split over frames",
         {"file$3#spl", "it-1.bin#a", "bc"},
         "split-1.bin",
         "abc",
         {"", "OK", "END"}},
        {"nothing beyond the length", {"file$3#over.bin#ab", "cdef"}, "over.bin", "abc", {"OK", "END"}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        tm_ws_protocol_SEND* c = connect<tm_ws_protocol_SEND>(3);
        const std::string id = session("admin") + "*";
        for (size_t i = 0; i < r.frames.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(status_of(*c), 0);
            send(*c, (i == 0 ? id : "") + r.frames[i]);
            // Outputs are matched to frames by index, so a row needs one output for each frame, an
            // empty string where nothing is answered.
            EXPECT_EQ(take(*c), r.outputs[i]);
        }
        EXPECT_EQ(status_of(*c), -1);
        EXPECT_FALSE(reads_input(*c));
        EXPECT_TRUE(qvCODE::qv_FileExists(temp(r.file).c_str()));
        EXPECT_EQ(tm_test::read_file(temp(r.file)), r.content);
    }

    // An upload under a name already there replaces the old file.
    tm_test::write_file(temp("again.bin"), "old content");
    // The new content is shorter than the old, so a file that was overwritten but not truncated
    // would read "new content".
    sent({"file$3#again.bin#new"});
    EXPECT_EQ(tm_test::read_file(temp("again.bin")), "new");
}

TEST_F(Send, AnUploadNameIsOneComponentOfPlainCharacters) {
    // The folder exists, so "sub/up.bin" is refused for its '/' and not because its folder is
    // missing.
    qvCODE::qv_MkDirs(temp("sub/").c_str());
    const char* const refused[] = {"../up.bin", ".hidden", "sub/up.bin", "", "a b", "up.bin\\x", "é.bin"};
    for (const char* name : refused) {
        SCOPED_TRACE(name);
        tm_ws_protocol_SEND* c = sent({std::string("file$2#") + name + "#xy"});
        EXPECT_EQ(status_of(*c), -1);
        EXPECT_EQ(take(*c), "") << "a missing file";
    }
    EXPECT_FALSE(qvCODE::qv_FileExists((tm_path_temp_dir() + "../up.bin").c_str()));
    EXPECT_FALSE(qvCODE::qv_FileExists(temp("sub/up.bin").c_str()));
    // Dots are refused only at the start of a name; inside it even two in a row are plain
    // characters.
    for (const char* name : {"a..b", "A-Z_0.9", "x"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(tm_ws_upload_name_ok(name));
    }
    EXPECT_TRUE(tm_ws_upload_name_ok(std::string(255, 'n')));
    EXPECT_FALSE(tm_ws_upload_name_ok(std::string(256, 'n')));
}

TEST_F(Send, AnUploadFollowsNoLink) {
    const std::string victim = inst.tmp.file("victim");
    tm_test::write_file(victim, "keep");
    ASSERT_EQ(symlink(victim.c_str(), temp("link.bin").c_str()), 0);
    tm_ws_protocol_SEND* c = sent({"file$2#link.bin#xy"});
    // ELOOP is the error open() gives for a symbolic link under O_NOFOLLOW. The victim's content
    // is read afterwards to show that it was neither truncated nor written.
    EXPECT_EQ(take(*c), "ERR - error write file" + qvCODE::qv_StrError(ELOOP));
    EXPECT_EQ(status_of(*c), -1);
    EXPECT_EQ(tm_test::read_file(victim), "keep");
}

TEST_F(Send, AFailedWriteEndsTheUploadWithTheSystemsText) {
    // Under emulation the limit and its signal pass through the emulator;
    // the native run covers this.
    if (tm_test::under_emulation()) GTEST_SKIP();
    // A file size limit makes the second part of the content fail.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    struct sigaction ignore = {}, previous = {};
    // By default SIGXFSZ ends the process. Ignored, it lets the write return EFBIG, which is the
    // failure wanted here.
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
    tm_ws_protocol_SEND* c = sent({"file$20#big.bin#0123456789"});
    EXPECT_EQ(take(*c), "OK");
    struct rlimit small = saved;
    // Ten bytes are already in the file, so the next ten cross the limit of 12. Only the soft
    // limit is lowered; the hard one stays, so the old value can be set again without privileges.
    small.rlim_cur = 12;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    send(*c, "0123456789");
    // The limit holds for the whole process, so it is lifted before the checks, which may write
    // files of their own.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_EQ(take(*c), "ERR - error write file" + qvCODE::qv_StrError(EFBIG));
    EXPECT_EQ(status_of(*c), -1);
    EXPECT_FALSE(reads_input(*c));
}

// Sets a file's modification time to seconds since the epoch.
void set_mtime(const std::string& path, time_t seconds) {
    // utimes() takes the access time first and the modification time second.
    struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimes(path.c_str(), times), 0) << path;
}

TEST_F(Send, ALogsTailIsItsLastBytesFromAWholeLine) {
    // This makes 1100000 bytes, more than the 1024000 that are sent at most, while the row asks
    // for 2000000.
    const std::string big = std::string(1100000 - 2, 'x') + "\n\n";
    struct row {
        const char* name;
        std::string content;
        std::string count;
        std::string output;
    } rows[] = {
        {"whole file", "\nline1\nline2", "100", "\nline1\nline2"},
        {"last bytes, a cut ASCII line kept", "\nline1\nline2", "8", "e1\nline2"},
        {"a line cut inside a character dropped", "\nП1\nline2", "8", "line2"},
        {"windows-1251 made UTF-8", "\n\xcf\xf0\xe8\n", "100", "\nПри\n"},
        {"zero bytes from the third on", std::string("\nab\0c\0", 6), "100", "\nab#c#"},
        {"no line break, nothing", "no break", "100", ""},
        {"count 0", "\nline1", "0", ""},
        {"at most 1024000 bytes", big, "2000000", big.substr(big.size() - 1024000)},
    };
    int n = 0;
    // The last 8 bytes of "\nline1\nline2" are "e1\nline2", and the cut line stays. In
    // "\nП1\nline2" they begin with the second byte of the two-byte 'П', so everything up to the
    // next line break goes and "line2" remains.
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string name = "tail" + std::to_string(++n) + ".log";
        tm_test::write_file(tm_path_logs_dir(false) + name, r.content);
        // The payload is name=count, and the 1 stands for the '=': "tail1.log=100" has 9 + 1 + 3 =
        // 13 bytes.
        tm_ws_protocol_SEND* c =
            sent({"log$" + std::to_string(name.size() + 1 + r.count.size()) + "#" + name + "=" + r.count});
        EXPECT_EQ(take(*c), r.output);
        EXPECT_EQ(status_of(*c), 0) << "open while the browser watches";
        EXPECT_FALSE(reads_input(*c));
    }
}

TEST_F(Send, TheNewerOfTheTwoLogFoldersIsSent) {
    const std::string persistent = tm_path_logs_dir(false) + "both.log";
    const std::string temporary = tm_path_logs_dir(true) + "both.log";
    tm_test::write_file(persistent, "\npersistent");
    tm_test::write_file(temporary, "\ntemporary");
    struct row {
        time_t persistent;
        time_t temporary;
        const char* output;
    } rows[] = {{1000, 2000, "\ntemporary"}, {3000, 2000, "\npersistent"}};
    for (const auto& r : rows) {
        SCOPED_TRACE(r.output);
        // The files are written moments apart, so their own times would not give a dependable
        // order.
        set_mtime(persistent, r.persistent);
        set_mtime(temporary, r.temporary);
        EXPECT_EQ(take(*sent({"log$12#both.log=100"})), r.output);
    }
    // The persistent file was the newer one after the last row, so the temporary one can be sent
    // now only because the other is gone.
    std::remove(persistent.c_str());
    EXPECT_EQ(take(*sent({"log$12#both.log=100"})), "\ntemporary") << "one folder alone";
}

TEST_F(Send, AWatchedLogsLaterLinesFollowItsTail) {
    qvCODE::qv_log watched;
    ASSERT_TRUE(watched.open((tm_path_logs_dir(true) + "live.log").c_str(), 100000, 0));
    watched.mes("before");
    // The split falls between the digits of the length 12 and inside the name, so the log command
    // too must wait for its whole message.
    tm_ws_protocol_SEND* c = sent({"log$", "1", "2#live.", "log=100"});
    const std::string tail = take(*c);
    EXPECT_NE(tail.find(" | MES | before"), std::string::npos) << tail;
    watched.mes("after");
    const std::string later = take(*c);
    EXPECT_NE(later.find(" | MES | after"), std::string::npos) << later;
    // The live lines start where the tail ended; a line already sent must not come twice.
    EXPECT_EQ(later.find("before"), std::string::npos) << later;
    EXPECT_EQ(status_of(*c), 0);
    // Steps without a new line must not end the watch; closing the log does.
    for (int i = 0; i < 10; ++i) c->step();
    EXPECT_EQ(status_of(*c), 0);
    watched.close();
    EXPECT_EQ(status_of(*c), -1);
}

TEST_F(Send, ALogThatCannotBeSentClosesTheConnection) {
    tm_test::write_file(tm_path_logs_dir(false) + "here.log", "\nhere");
    tm_test::write_file(tm_path_temp_root() + "outside.log", "\noutside");
    const char* const payloads[] = {"missing.log=100", "here.log", "=100", "../../outside.log=100",
                                    "../logs/here.log=100"};
    // The length is computed from each payload, so the framing is always satisfied and the closing
    // comes from the log command itself. "here.log" exists and fails only for want of "=count".
    for (const std::string p : payloads) {
        SCOPED_TRACE(p);
        tm_ws_protocol_SEND* c = sent({"log$" + std::to_string(p.size()) + "#" + p});
        EXPECT_EQ(take(*c), "");
        EXPECT_EQ(status_of(*c), -1);
    }
}

}  // namespace
