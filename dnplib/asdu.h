// The DNP3 application header at the front of every fragment:
//
//   control(1) function(1) [IIN1(1) IIN2(1)]
//
// control: bit 7 FIR, bit 6 FIN, bit 5 CON, bit 4 UNS, bits 0-3 SEQ. The
// internal indications follow only in responses (function 128 or more);
// they are handled as one value IIN = IIN1 + 256 × IIN2.
#pragma once

#include <cstddef>
#include <cstdint>

#include "dnplib/bytes.h"

namespace dnp {

class AppHeader {
public:
    enum FunctionCode {
        CONFIRM = 0,
        READ = 1,
        WRITE = 2,
        SELECT = 3,
        OPERATE = 4,
        DIRECT_OPERATE = 5,
        DIRECT_OPERATE_NO_ACK = 6,
        DELAY_MEASUREMENT = 23,
        AUTHENTICATION_REQUEST = 32,
        AUTHENTICATION_REQUEST_NO_ACK = 33,
        RESPONSE = 129,
        UNSOLICITED_RESPONSE = 130,
        AUTHENTICATION_RESPONSE = 131,
    };
    // Bits of the IIN the stack acts on.
    enum {
        IIN_NEED_TIME = 0x0010,
        IIN_DEVICE_TROUBLE = 0x0040,
        IIN_DEVICE_RESTART = 0x0080,
        IIN_FUNCTION_UNKNOWN = 0x0100,
        IIN_OBJECT_UNKNOWN = 0x0200,
        IIN_PARAMETER_ERROR = 0x0400,
        IIN_BUFFER_OVERFLOW = 0x0800,
        IIN_CONFIG_CORRUPT = 0x2000,
    };
    static constexpr int TRACE_SIZE = 80;

    AppHeader() = default;
    // seq is kept as given (callers hold it in 0-15); the IIN only for a
    // response.
    AppHeader(uint8_t fir, uint8_t fin, uint8_t con, uint8_t uns, uint8_t seq, uint8_t function,
              uint16_t iin = 0);

    uint8_t getFir() const { return control_ >> 7 & 1; }
    uint8_t getFin() const { return control_ >> 6 & 1; }
    uint8_t getCon() const { return control_ >> 5 & 1; }
    uint8_t getUns() const { return control_ >> 4 & 1; }
    uint8_t getSeq() const { return control_ & 0x0F; }
    uint8_t getFn() const { return function_; }
    uint16_t getIin() const { return static_cast<uint16_t>(iin_[0] | iin_[1] << 8); }
    int length() const { return length_; }
    bool isResponse() const { return function_ & 0x80; }

    static uint8_t nextSeq(uint8_t seq) { return static_cast<uint8_t>((seq + 1) & 15); }
    static uint8_t prevSeq(uint8_t seq) { return seq == 0 ? 15 : static_cast<uint8_t>(seq - 1); }
    // Octets 1 and 0 of a fragment, which stays as it is; fewer than 2
    // octets raise the parse error.
    static uint8_t peekFn(const Bytes& fragment);
    static uint8_t peekSeq(const Bytes& fragment);

    // Appends the header to an empty fragment (a contract).
    void encode(Bytes& fragment) const;
    // Takes the header off the front of fragment; a fragment shorter than
    // its header raises the parse error and nothing changes.
    void decode(Bytes& fragment);
    // "Ap: Rsp [Fn:%d,FIR=%d,FIN=%d,CON=%d,UNS=%d,SEQ=%d,II=%04x]", or "Ap: Req
    // [...]" without II, into buf of TRACE_SIZE characters; buf.
    char* str(char* buf) const;

private:
    uint8_t control_ = 0;
    uint8_t function_ = 0;
    uint8_t iin_[2] = {0, 0};
    int length_ = 2;
};

}  // namespace dnp
