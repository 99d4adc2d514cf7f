// The URL decision statement: one statement that finds the user's policy,
// picks the entry governing a host (deny entries of the lists or the cache
// first, then list entries, then cache entries, then a not-found row) and
// answers a decision code with the entry's type and the policy.
//
// The statement runs with every cipher text bound as a parameter: the five
// constants, the user SID and the items of the host's domain list. Its text
// then depends on the number of items only, so that each connection
// prepares it once per length and keeps it, whatever the keys, users and
// hosts.
#pragma once

#include <string>

#include "platform/com/atlstr.h"

class CColumnCrypto;

// Builds the five constants of the decision with `crypto`'s keys, which
// proves that the keys can make them, and builds the statement texts once
// per process. Throws Qub::ExceptionCrypto when a constant cannot be
// encrypted (nothing is kept then). Thread-safe.
void InitCheckAllowSql(CColumnCrypto& crypto);

namespace filter {

// The decision in its template form: "?TRUE", "?ALLOWYES", "?ALLOWNO",
// "?CONFIDENCE" and "?URLNOTFOUND" stand for the encrypted constants 1, 0,
// -1, -5 and 5, "?USID" for the encrypted user SID, "?URL" for the domain
// list.
extern const char16_t kCheckAllowTemplate[];

// Parameter numbers of the bound statement.
enum DecisionParameter : unsigned {
  kParamTrue = 1,
  kParamAllowYes = 2,
  kParamAllowNo = 3,
  kParamConfidence = 4,
  kParamUrlNotFound = 5,
  kParamUserSid = 6,
  kParamFirstDomain = 7,
};

// The cipher texts of the constants, by parameter number - 1, and the
// same texts in UTF-8, as the engine gives them back (made once, not at
// every check that compares with them). Set through Set().
struct DecisionConstants {
  CStringW texts[5];
  std::string utf8[5];
  void Set(size_t i, CStringW text);
};

// Fills `constants` with `crypto`'s keys. Throws Qub::ExceptionCrypto.
void MakeDecisionConstants(CColumnCrypto& crypto, DecisionConstants& constants);

// The statement text for a domain list of `domains` items (at least 1):
// the template with its tokens replaced by ?1 ... ?6 and the list by
// ?7 ... ?(6 + domains). Built once per length; the reference stays valid
// for the life of the process. Thread-safe.
const std::u16string& BoundCheckAllowSql(size_t domains);

}  // namespace filter
