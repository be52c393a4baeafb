#pragma once

// The standard Cryptoki header in its GNU form: lower-case names and no compatibility macros (those would
// rename members such as `value` and `count` in every header included after it).
#ifndef CRYPTOKI_GNU
#define CRYPTOKI_GNU 1
#endif
#include <p11-kit/pkcs11.h>

#include <string>

// "C_Login failed: CKR_PIN_INCORRECT": the function and the token's code.
std::string pkcs11ErrorText(const char* function, ck_rv_t code);

// "CKM_SHA512_RSA_PKCS" for the mechanisms this system uses, else the number in hexadecimal.
std::string pkcs11MechanismName(ck_mechanism_type_t mechanism);
