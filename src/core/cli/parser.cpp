/*
 * Builds a CLI11 parser from a JSON schema: one positional option per schema argument, for the top
 * level and for each subcommand. Each option writes into string storage owned by a `Bound`. After
 * parsing, `collect` reads that storage back into `ArgMatches`. Version and help requests arrive
 * from CLI11 as exceptions and come back as the "version" and "help" arguments, and any other
 * parse error becomes a failed result.
 */
#include "core/cli/parser.hpp"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <list>

namespace vellomire::cli {
namespace {

struct Positional {
  std::string name;
  int index = 0;
  bool required = false;
  std::vector<std::string> possible_values;
};

// Arguments come out ordered by "index", which is 0 when absent. The sort is stable, so arguments
// with equal indices keep their schema order.
std::vector<Positional> positionals_of(const nlohmann::json& command) {
  std::vector<Positional> out;
  if (!command.contains("args")) return out;
  for (const auto& arg : command.at("args")) {
    Positional p;
    p.name = arg.at("name").get<std::string>();
    p.index = arg.value("index", 0);
    p.required = arg.value("required", false);
    if (arg.contains("possibleValues"))
      p.possible_values = arg.at("possibleValues").get<std::vector<std::string>>();
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Positional& a, const Positional& b) { return a.index < b.index; });
  return out;
}

// Storage for one command's positionals; CLI11 writes into it while parsing.
struct Bound {
  CLI::App* app = nullptr;
  std::vector<std::pair<std::string, CLI::Option*>> options;
  // `add_option` keeps a reference to its storage, so a list is used: appending never moves the
  // earlier strings. `values` and `options` grow in step, and `collect` relies on that.
  std::list<std::string> values;  // stable addresses
};

void bind_positionals(Bound& bound, const nlohmann::json& command) {
  for (auto& p : positionals_of(command)) {
    auto& storage = bound.values.emplace_back();
    CLI::Option* opt = bound.app->add_option(p.name, storage);
    if (p.required) opt->required();
    if (!p.possible_values.empty()) opt->check(CLI::IsMember(p.possible_values));
    bound.options.emplace_back(p.name, opt);
  }
}

// Walks `options` and `values` side by side. An argument gets a value only when CLI11 counted it,
// so an argument that was not given has an empty `value`.
ArgMatches collect(const Bound& bound) {
  ArgMatches m;
  auto value = bound.values.begin();
  for (const auto& [name, opt] : bound.options) {
    ArgData data;
    if (opt->count() > 0) data.value = *value;
    m.args.emplace(name, std::move(data));
    ++value;
  }
  return m;
}

}  // namespace

Result<ArgMatches> parse_command_line(const nlohmann::json& schema, const ProgramInfo& program,
                                      const std::vector<std::string>& argv) {
  // The help opens with who answers: "Vellomire 2026.45.0", then the schema's description.
  CLI::App app(program.name + " " + program.version + "\n" + schema.value("description", ""),
               program.name);
  app.set_version_flag("-V,--version", program.version, "Print version");
  // Zero or one subcommand is accepted.
  app.require_subcommand(0, 1);

  Bound top{&app, {}, {}};
  bind_positionals(top, schema);
  // A list keeps each `Bound` at a fixed address for the pointers that `selected` returns.
  std::list<Bound> subs;
  if (schema.contains("subcommands")) {
    for (const auto& [name, command] : schema.at("subcommands").items()) {
      auto& bound = subs.emplace_back();
      bound.app = app.add_subcommand(name, command.value("description", ""));
      bind_positionals(bound, command);
    }
  }

  std::vector<const char*> raw;
  raw.reserve(argv.size());
  // These pointers stay valid only while `argv` lives, which covers the parse below.
  for (const auto& a : argv) raw.push_back(a.c_str());

  // The first subcommand that CLI11 marked as parsed, or null when none was given.
  auto selected = [&]() -> const Bound* {
    for (const auto& s : subs)
      if (s.app->parsed()) return &s;
    return nullptr;
  };

  try {
    app.parse(static_cast<int>(raw.size()), raw.data());
  } catch (const CLI::CallForVersion&) {
    ArgMatches m;
    m.args.emplace("version", ArgData{});
    return m;
  } catch (const CLI::CallForHelp&) {
    // The help of the command the flag was given to: CLI11 delegates to the selected subcommand.
    ArgMatches m = collect(top);
    if (const Bound* sub = selected()) {
      auto sm = std::make_shared<ArgMatches>(collect(*sub));
      sm->args["help"] = ArgData{app.help()};
      m.subcommand = SubcommandMatches{sub->app->get_name(), sm};
    } else {
      m.args["help"] = ArgData{app.help()};
    }
    return m;
  } catch (const CLI::ParseError& e) {
    // For example, a missing required positional or a value outside "possibleValues" ends up here.
    return fail(std::string("failed to parse arguments: ") + e.what());
  }

  ArgMatches m = collect(top);
  if (const Bound* sub = selected())
    m.subcommand =
        SubcommandMatches{sub->app->get_name(), std::make_shared<ArgMatches>(collect(*sub))};
  return m;
}

}  // namespace vellomire::cli
