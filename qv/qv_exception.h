// The system's exceptions. Contract and configuration errors are thrown as
// qv_exception subclasses and caught at the boundaries (configuration load,
// thread bodies, script calls, database operations); protocol and I/O errors
// are logged and retried instead. qv_exception_json and qv_exception_lua stand
// outside the family and are caught by their own type.
#pragma once

#include <exception>
#include <string>

namespace qvCODE {

class qv_exception : public std::exception {
public:
    explicit qv_exception(const std::string& text) : message_(text) {}
    ~qv_exception() override = default;
    // The message; valid while the exception lives, never null.
    const char* what() const noexcept override { return message_.c_str(); }

private:
    std::string message_;
};

// Thrown when a thread primitive fails. The text goes through qv_backtrace,
// which on this platform leaves "qv_backtrace not supported" as the message.
class qv_exception_backtrace : public qv_exception {
public:
    explicit qv_exception_backtrace(const std::string& text);
    ~qv_exception_backtrace() override = default;
};

// A database error with the SQLite result code the connection held.
class qvdb_exception : public qv_exception {
public:
    qvdb_exception(const std::string& text, int code) : qv_exception(text), code(code) {}
    ~qvdb_exception() override = default;
    int code;
};

// Thrown by value by the JSON reader with one of its fixed texts.
class qv_exception_json {
public:
    explicit qv_exception_json(const char* text) : message(text) {}
    const char* message;
};

// Thrown by value by the Lua wrapper.
class qv_exception_lua {
public:
    explicit qv_exception_lua(const std::string& text) : message(text) {}
    std::string message;
};

}  // namespace qvCODE

// A configuration error; fatal marks a structural error that ends the whole
// check pass, otherwise the error belongs to one object or value.
class qv_exception_ref_init : public qvCODE::qv_exception {
public:
    qv_exception_ref_init(const std::string& text, bool fatal) : qv_exception(text), fatal(fatal) {}
    ~qv_exception_ref_init() override = default;
    bool fatal;
};

// A copy of e's message, the common way catch handlers take the text.
std::string tm_exception_text(const qvCODE::qv_exception& e);
