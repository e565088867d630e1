/*
 * Reads the arguments in one left-to-right pass, driven by a table that also produces the usage
 * text, so a new row extends both. The parsing step writes nothing and reports its outcome as a
 * variant, which the front end turns into options or an exit status. Parsing works on views of
 * argv; accepted values are copied into Options.
 */
#include "cli.h"

#include <unistd.h>

#include <array>
#include <utility>

#include "console.h"
#include "text.h"

namespace postwick {
namespace {

// The member pointer says which Options string receives the value, so storing needs no branch per
// option.
struct OptionSpec {
  std::string_view name;
  std::string_view usage;
  std::string Options::*field;
};

// Sorted by name: the usage text lists the options in this order.
constexpr std::array<OptionSpec, 4> kOptions = {{
    {"a", "添加附件", &Options::attachment},
    {"r", "接收者邮箱", &Options::recipients},
    {"s", "主题", &Options::subject},
    {"t", "文本", &Options::text},
}};

const OptionSpec* findOption(std::string_view name) {
  for (const OptionSpec& option : kOptions) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

}  // namespace

ParsedCommandLine parseOptions(std::span<const std::string_view> args) {
  Options options;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    // "-s" and "--s" both give "s"; "---s" leaves "-s", which is rejected below.
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return OptionError{"bad flag syntax: " + std::string(arg)};
    }

    bool hasValue = false;
    std::string_view value;
    // Cuts at the first "=" alone: "-s=a=b" gives "s" and "a=b", and "-s=" an empty value that
    // leaves the next argument unread.
    if (std::size_t equals = name.find('=', 1); equals != std::string_view::npos) {
      hasValue = true;
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }

    const OptionSpec* option = findOption(name);
    if (option == nullptr) {
      if (name == "h" || name == "help") return HelpRequest{};
      return OptionError{"flag provided but not defined: -" + std::string(name)};
    }
    if (!hasValue) {
      if (i + 1 == args.size()) {
        return OptionError{"flag needs an argument: -" + std::string(name)};
      }
      // Moves i onto the value, so the loop's increment then passes over it.
      value = args[++i];
    }
    options.*(option->field) = std::string(value);
  }
  return options;
}

std::string usageText(std::string_view programPath) {
  std::string usage = "Usage of ";
  usage += programPath;
  usage += ":\n";
  // Two lines per option: with the heading, four options make nine.
  for (const OptionSpec& option : kOptions) {
    usage += "  -";
    usage += option.name;
    usage += " string\n    \t";
    usage += option.usage;
    usage += '\n';
  }
  return usage;
}

std::variant<Options, int> parseCommandLine(int argc, char** argv) {
  // A string_view must not be built from a null pointer, hence the test before the conversion.
  std::string_view programPath = argc > 0 && argv[0] != nullptr ? argv[0] : "";
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);

  ParsedCommandLine parsed = parseOptions(args);
  if (auto* options = std::get_if<Options>(&parsed)) return std::move(*options);
  if (std::holds_alternative<HelpRequest>(parsed)) {
    writeToFd(2, usageText(programPath));
    return 0;
  }
  // The message and the usage text go out together so they stay adjacent.
  writeToFd(2, std::get<OptionError>(parsed).message + "\n" + usageText(programPath));
  return 2;
}

std::vector<std::string> splitRecipients(std::string_view value) { return text::splitAtSpace(value); }

}  // namespace postwick
