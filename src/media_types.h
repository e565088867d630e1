// File extension to media type: a built-in table, then the system's shared
// MIME-info globs2 file or, failing that, its mime.types files. Built once, at
// the first lookup.
#pragma once

#include <string>
#include <string_view>

namespace postwick {

// `extension` includes its leading dot (".pdf"); the empty text when unknown.
std::string mediaTypeForExtension(std::string_view extension);

}  // namespace postwick
