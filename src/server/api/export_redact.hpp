#pragma once
// The export's masking of launch arguments and URLs: the scanner's redaction rules.
#include "scanner/redact.hpp"

namespace corvd::server {

using scanner::kRedacted;
using scanner::RedactArgs;
using scanner::RedactURL;

}  // namespace corvd::server
