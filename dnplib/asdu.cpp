#include "dnplib/asdu.h"

#include <cstdio>

#include "dnplib/contract.h"

namespace dnp {

AppHeader::AppHeader(uint8_t fir, uint8_t fin, uint8_t con, uint8_t uns, uint8_t seq, uint8_t function,
                     uint16_t iin)
    : control_(static_cast<uint8_t>(fir * 128 + fin * 64 + con * 32 + uns * 16 + seq)), function_(function) {
    if (function & 0x80) {
        iin_[0] = static_cast<uint8_t>(iin);
        iin_[1] = static_cast<uint8_t>(iin >> 8);
        length_ = 4;
    }
}

uint8_t AppHeader::peekFn(const Bytes& fragment) {
    if (fragment.size() < 2) throwParseError(PARSE_APP_PEEK);
    return fragment[1];
}

uint8_t AppHeader::peekSeq(const Bytes& fragment) {
    if (fragment.size() < 2) throwParseError(PARSE_APP_PEEK);
    return fragment[0] & 0x0F;
}

void AppHeader::encode(Bytes& fragment) const {
    DNP_ASSERT(fragment.size() == 0);
    appendU8(fragment, control_);
    appendU8(fragment, function_);
    if (length_ == 4) {
        appendU8(fragment, iin_[0]);
        appendU8(fragment, iin_[1]);
    }
}

void AppHeader::decode(Bytes& fragment) {
    if (fragment.size() < 2) throwParseError(PARSE_APP_HEADER);
    const bool response = fragment[1] & 0x80;
    if (response && fragment.size() < 4) throwParseError(PARSE_APP_HEADER);
    control_ = fragment[0];
    function_ = fragment[1];
    iin_[0] = response ? fragment[2] : 0;
    iin_[1] = response ? fragment[3] : 0;
    length_ = response ? 4 : 2;
    fragment.eraseFront(static_cast<size_t>(length_));
}

char* AppHeader::str(char* buf) const {
    if (isResponse())
        std::snprintf(buf, TRACE_SIZE, "Ap: Rsp [Fn:%d,FIR=%d,FIN=%d,CON=%d,UNS=%d,SEQ=%d,II=%04x]", getFn(),
                      getFir(), getFin(), getCon(), getUns(), getSeq(), getIin());
    else
        std::snprintf(buf, TRACE_SIZE, "Ap: Req [Fn:%d,FIR=%d,FIN=%d,CON=%d,UNS=%d,SEQ=%d]", getFn(),
                      getFir(), getFin(), getCon(), getUns(), getSeq());
    return buf;
}

}  // namespace dnp
