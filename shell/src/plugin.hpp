// A plug-in made of named command functions; commands it lacks are answered with an error text
// naming them.
#pragma once

#include <functional>
#include <map>

#include "runtime.hpp"

namespace shell::detail {

using Command = std::function<void(CallContext&)>;

class FunctionPlugin : public Plugin {
 public:
  FunctionPlugin(std::string name, std::map<std::string, Command> commands)
      : m_name(std::move(name)), m_commands(std::move(commands)) {}
  std::string name() const override { return m_name; }
  void call(CallContext& call) override {
    auto it = m_commands.find(call.command);
    if (it == m_commands.end()) {
      call.resolver->reject(unsupported(call));
      return;
    }
    it->second(call);
  }
  static std::string unsupported(const CallContext& call) {
    return "command plugin:" + call.plugin + "|" + call.command + " is not available on Linux";
  }

 private:
  std::string m_name;
  std::map<std::string, Command> m_commands;
};

// A text argument, or nothing when absent or not a text.
inline std::optional<std::string> text_arg(const nlohmann::json& args, const char* key) {
  if (args.is_object() && args.contains(key) && args[key].is_string())
    return args[key].get<std::string>();
  return std::nullopt;
}

// A non-negative whole-number argument, or nothing.
inline std::optional<std::uint64_t> id_arg(const nlohmann::json& args, const char* key) {
  if (!args.is_object() || !args.contains(key) || !args[key].is_number_integer())
    return std::nullopt;
  if (args[key].is_number_unsigned()) return args[key].get<std::uint64_t>();
  auto value = args[key].get<std::int64_t>();
  return value >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(value))
                    : std::nullopt;
}

}  // namespace shell::detail
