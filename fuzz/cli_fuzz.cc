// Feeds the option parser argument vectors cut from the input at NUL bytes and
// checks what it returns: options whose values come from the arguments, or one
// of the three option errors; and that the recipient list has no empty or
// white-space-edged element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "cli.h"
#include "text.h"

namespace {

bool takenFromArguments(std::string_view value, const std::vector<std::string_view>& args) {
  if (value.empty()) return true;
  for (std::string_view arg : args) {
    if (arg == value) return true;
    if (arg.size() > value.size() && arg.ends_with(value) && arg[arg.size() - value.size() - 1] == '=') {
      return true;
    }
  }
  return false;
}

void check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  for (std::size_t start = 0; start <= input.size();) {
    std::size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }

  postwick::ParsedCommandLine parsed = postwick::parseOptions(args);
  check(!parsed.valueless_by_exception());
  if (const auto* options = std::get_if<postwick::Options>(&parsed)) {
    for (const std::string* value :
         {&options->text, &options->subject, &options->attachment, &options->recipients}) {
      check(takenFromArguments(*value, args));
    }
    for (const std::string& recipient : postwick::splitRecipients(options->recipients)) {
      check(!recipient.empty() && postwick::text::trimSpace(recipient) == recipient);
    }
  } else if (const auto* error = std::get_if<postwick::OptionError>(&parsed)) {
    std::string_view message = error->message;
    check(message.starts_with("bad flag syntax: ") ||
          message.starts_with("flag provided but not defined: -") ||
          message.starts_with("flag needs an argument: -"));
  }
  return 0;
}
