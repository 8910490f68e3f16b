// What System_VerifyTrust (trustVerify.cpp, the same on every system) asks of
// the platform: the file, opened once, and the anchors' default place.
#pragma once

#include <memory>
#include <string>

#include "moduleSignature.h"

namespace brentools {

// the group of the service's configuration that names the anchors
constexpr char kTrustGroup[] = "brentools";
// the cause for a file that grew or shrank while it was verified
constexpr char kTrustChangedSize[] = "the file changed size while it was read";

// The plain file at path, open for reading (never through a link, never a
// device, at most BRENTOOLS_TRUST_MAX_FILE_SIZE) and closed when the source
// goes; nullptr with *code and *cause when it cannot be that.
std::unique_ptr<SignedSource> OpenTrustSubject(const char *path, HRESULT *code,
                                               std::string *cause);

// where the anchors are when the configuration names none
std::string DefaultTrustAnchors();

} // namespace brentools
