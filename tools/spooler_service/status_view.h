// `ctl status` on the terminal: the service's status document (see
// status_request.h) as lines a person reads, or as JSON for scripts.
#pragma once

#include <cstdio>
#include <string>

namespace spooler_service {

// Writes the status as text; false with `error` when `document` is not a
// status document (nothing is written then).
bool WriteStatusText(const std::string& document, std::FILE* out, std::string& error);
// Writes the document as indented JSON, one value per line; false with
// `error` when it is no JSON.
bool WriteStatusJson(const std::string& document, std::FILE* out, std::string& error);

}  // namespace spooler_service
