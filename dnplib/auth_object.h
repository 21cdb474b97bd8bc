// The secure-authentication objects (group 120) as this stack's two ends
// speak them: fixed fields, then a variable octet string. Sequence numbers
// are 3 octets and the user number 1 octet on the wire here. They are read
// only with decodeSized, the size coming from the object header (qualifier
// 0x5B); the key status request is a plain 1-octet object.
//
//   Challenge (v1):          csq(3) user(1) mac algorithm(1) reason(1) data
//   Reply (v2, v3):          csq(3) user(1) mac value
//   SessionKeyStatus (v5):   ksq(3) user(1) key wrap algorithm(1) status(1) data
//   SessionKeyChange (v6):   ksq(3) user(1) key data
//   AuthenticationError (v7): csq(3) user(1) error code(1) error text
//   SessionKeyStatusReq (v4): user(1)
#pragma once

#include <cstdint>

#include "dnplib/bytes.h"
#include "dnplib/object.h"

namespace dnp {

class Challenge : public DnpObject {
public:
    // Empty: the factory's prototype.
    Challenge();
    // With 4 octets of challenge data from fillRandom.
    Challenge(uint32_t csq, uint8_t userNumber, uint8_t macAlgorithm, uint8_t reason);
    void encode(Bytes& q) const override;
    void decodeSized(Bytes& q, uint32_t size) override;
    uint32_t size() const override;
    bool operator==(const Challenge& other) const;
    bool operator!=(const Challenge& other) const { return !(*this == other); }

    uint32_t csq = 0;
    uint8_t userNumber = 0;
    uint8_t macAlgorithm = 0;
    uint8_t reason = 0;
    Bytes challengeData;
};

class Reply : public DnpObject {
public:
    Reply();
    Reply(uint32_t csq, uint8_t userNumber, const Bytes& macValue);
    void encode(Bytes& q) const override;
    void decodeSized(Bytes& q, uint32_t size) override;
    uint32_t size() const override;

    uint32_t csq = 0;
    uint8_t userNumber = 0;
    Bytes macValue;
};

class SessionKeyStatusReq : public DnpObject {
public:
    explicit SessionKeyStatusReq(uint8_t userNumber = 0);
    void encode(Bytes& q) const override;
    void decode(Bytes& q) override;

    uint8_t userNumber;
};

class SessionKeyStatus : public DnpObject {
public:
    SessionKeyStatus();
    SessionKeyStatus(uint32_t ksq, uint8_t userNumber, uint8_t keyWrapAlgorithm, uint8_t keyStatus,
                     const Bytes& statusData);
    void encode(Bytes& q) const override;
    void decodeSized(Bytes& q, uint32_t size) override;
    uint32_t size() const override;

    uint32_t ksq = 0;
    uint8_t userNumber = 0;
    uint8_t keyWrapAlgorithm = 0;
    uint8_t keyStatus = 0;
    Bytes statusData;
};

class SessionKeyChange : public DnpObject {
public:
    SessionKeyChange();
    SessionKeyChange(uint32_t ksq, uint8_t userNumber, const Bytes& keyData);
    void encode(Bytes& q) const override;
    void decodeSized(Bytes& q, uint32_t size) override;
    uint32_t size() const override;

    uint32_t ksq = 0;
    uint8_t userNumber = 0;
    Bytes keyData;
};

class AuthenticationError : public DnpObject {
public:
    AuthenticationError();
    AuthenticationError(uint32_t csq, uint8_t userNumber, uint8_t errorCode, const Bytes& errorText);
    void encode(Bytes& q) const override;
    void decodeSized(Bytes& q, uint32_t size) override;
    uint32_t size() const override;

    uint32_t csq = 0;
    uint8_t userNumber = 0;
    uint8_t errorCode = 0;
    Bytes errorText;
};

}  // namespace dnp
