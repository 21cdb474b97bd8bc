#include "dnplib/auth_object.h"

#include "dnplib/random.h"

namespace dnp {

namespace {

// Checks that a sized object of size octets, fixed of them fixed fields, is
// all there; the octets of the variable part.
size_t sizedPart(const Bytes& q, uint32_t size, uint32_t fixed) {
    if (size < fixed) throwParseError(PARSE_OBJECT_SIZE);
    needOctets(q, size);
    return size - fixed;
}

void takeVariable(Bytes& q, size_t n, Bytes& into) {
    into.clear();
    moveBytes(q, n, into);
}

}  // namespace

Challenge::Challenge() : DnpObject(0, 0, AUTHENTICATION, 0) {}

Challenge::Challenge(uint32_t csq, uint8_t userNumber, uint8_t macAlgorithm, uint8_t reason)
    : DnpObject(0, 0, AUTHENTICATION, 0),
      csq(csq),
      userNumber(userNumber),
      macAlgorithm(macAlgorithm),
      reason(reason) {
    fillRandom(challengeData, 4);
}

void Challenge::encode(Bytes& q) const {
    appendU24(q, csq);
    appendU8(q, userNumber);
    appendU8(q, macAlgorithm);
    appendU8(q, reason);
    appendBytes(q, challengeData);
}

void Challenge::decodeSized(Bytes& q, uint32_t size) {
    const size_t n = sizedPart(q, size, 6);
    csq = removeU24(q);
    userNumber = removeU8(q);
    macAlgorithm = removeU8(q);
    reason = removeU8(q);
    takeVariable(q, n, challengeData);
}

uint32_t Challenge::size() const {
    return 6 + static_cast<uint32_t>(challengeData.size());
}

bool Challenge::operator==(const Challenge& o) const {
    return csq == o.csq && userNumber == o.userNumber && macAlgorithm == o.macAlgorithm &&
           reason == o.reason && challengeData == o.challengeData;
}

Reply::Reply() : DnpObject(0, 0, AUTHENTICATION, 0) {}

Reply::Reply(uint32_t csq, uint8_t userNumber, const Bytes& macValue)
    : DnpObject(0, 0, AUTHENTICATION, 0), csq(csq), userNumber(userNumber), macValue(macValue) {}

void Reply::encode(Bytes& q) const {
    appendU24(q, csq);
    appendU8(q, userNumber);
    appendBytes(q, macValue);
}

void Reply::decodeSized(Bytes& q, uint32_t size) {
    const size_t n = sizedPart(q, size, 4);
    csq = removeU24(q);
    userNumber = removeU8(q);
    takeVariable(q, n, macValue);
}

uint32_t Reply::size() const {
    return 4 + static_cast<uint32_t>(macValue.size());
}

SessionKeyStatusReq::SessionKeyStatusReq(uint8_t userNumber)
    : DnpObject(0, 0, AUTHENTICATION, 0), userNumber(userNumber) {}

void SessionKeyStatusReq::encode(Bytes& q) const {
    appendU8(q, userNumber);
}

void SessionKeyStatusReq::decode(Bytes& q) {
    userNumber = removeU8(q);
}

SessionKeyStatus::SessionKeyStatus() : DnpObject(0, 0, AUTHENTICATION, 0) {}

SessionKeyStatus::SessionKeyStatus(uint32_t ksq, uint8_t userNumber, uint8_t keyWrapAlgorithm,
                                   uint8_t keyStatus, const Bytes& statusData)
    : DnpObject(0, 0, AUTHENTICATION, 0),
      ksq(ksq),
      userNumber(userNumber),
      keyWrapAlgorithm(keyWrapAlgorithm),
      keyStatus(keyStatus),
      statusData(statusData) {}

void SessionKeyStatus::encode(Bytes& q) const {
    appendU24(q, ksq);
    appendU8(q, userNumber);
    appendU8(q, keyWrapAlgorithm);
    appendU8(q, keyStatus);
    appendBytes(q, statusData);
}

void SessionKeyStatus::decodeSized(Bytes& q, uint32_t size) {
    const size_t n = sizedPart(q, size, 6);
    ksq = removeU24(q);
    userNumber = removeU8(q);
    keyWrapAlgorithm = removeU8(q);
    keyStatus = removeU8(q);
    takeVariable(q, n, statusData);
}

uint32_t SessionKeyStatus::size() const {
    return 6 + static_cast<uint32_t>(statusData.size());
}

SessionKeyChange::SessionKeyChange() : DnpObject(0, 0, AUTHENTICATION, 0) {}

SessionKeyChange::SessionKeyChange(uint32_t ksq, uint8_t userNumber, const Bytes& keyData)
    : DnpObject(0, 0, AUTHENTICATION, 0), ksq(ksq), userNumber(userNumber), keyData(keyData) {}

void SessionKeyChange::encode(Bytes& q) const {
    appendU24(q, ksq);
    appendU8(q, userNumber);
    appendBytes(q, keyData);
}

void SessionKeyChange::decodeSized(Bytes& q, uint32_t size) {
    const size_t n = sizedPart(q, size, 4);
    ksq = removeU24(q);
    userNumber = removeU8(q);
    takeVariable(q, n, keyData);
}

uint32_t SessionKeyChange::size() const {
    return 4 + static_cast<uint32_t>(keyData.size());
}

AuthenticationError::AuthenticationError() : DnpObject(0, 0, AUTHENTICATION, 0) {}

AuthenticationError::AuthenticationError(uint32_t csq, uint8_t userNumber, uint8_t errorCode,
                                         const Bytes& errorText)
    : DnpObject(0, 0, AUTHENTICATION, 0),
      csq(csq),
      userNumber(userNumber),
      errorCode(errorCode),
      errorText(errorText) {}

void AuthenticationError::encode(Bytes& q) const {
    appendU24(q, csq);
    appendU8(q, userNumber);
    appendU8(q, errorCode);
    appendBytes(q, errorText);
}

void AuthenticationError::decodeSized(Bytes& q, uint32_t size) {
    const size_t n = sizedPart(q, size, 5);
    csq = removeU24(q);
    userNumber = removeU8(q);
    errorCode = removeU8(q);
    takeVariable(q, n, errorText);
}

uint32_t AuthenticationError::size() const {
    return 5 + static_cast<uint32_t>(errorText.size());
}

}  // namespace dnp
