// What leaves the PC in a support bundle has every secret replaced by "***":
// secret-named members of records, URLs' user information, queries and
// fragments, and the known secrets' values wherever they appear.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace gux {

inline constexpr char kRedacted[] = "***";

// Whether a member or parameter of this name holds a secret: a token, the
// bypass secret, a credential, a password and the like (ASCII case, '-' and
// '_' ignored).
bool isSecretName(std::string_view name);

// The text with every value of `secrets` replaced, in the forms it takes in
// URLs, JSON and the log as well as plain; every URL's user information, query
// and fragment replaced; and the values of secret-named parameters
// ("token=...", "\"bypass\": \"...\"") replaced.
std::string redactText(std::string_view text, const std::vector<std::string>& secrets);

// A JSON record, indented, with the value of every secret-named member
// replaced (an empty or null one stays, so a missing secret still shows) and
// every other string passed through redactText. Fails when `json` is not one
// valid JSON value.
Result<std::string> redactJson(std::string_view json, const std::vector<std::string>& secrets);

// The non-empty string values of the secret-named members anywhere in a JSON
// record; none when it is not valid JSON.
std::vector<std::string> secretValues(std::string_view json);

}  // namespace gux
