// Writes what the build generates from the command-line tool's own definition, so that
// none of it can fall out of step with what the program accepts:
//   zelmor_cli_docs bash   the bash completion (for bash-completion)
//   zelmor_cli_docs zsh    the zsh completion
//   zelmor_cli_docs man    the manual page's COMMANDS and EXIT STATUS sections, as an
//                          include file for help2man
// It knows one level of commands. What a value or argument completes to is what the
// definition marks with Completes(); an unmarked one completes to nothing.
#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "cli/definition.h"

namespace {

using namespace zelmor::cli;

enum class Value { None, Optional, Required };

struct OptionInfo {
    std::vector<std::string> names;  // with their dashes: "-y", "--yes"
    Value value = Value::None;
    std::string typeName;
    std::string description;
    Completion completion = Completion::None;
    bool informational = false;  // --help, --help-all, --version: prints and exits
};

struct PositionalInfo {
    std::string name;
    std::string description;
    Completion completion = Completion::None;
    bool required = false;
};

struct CommandInfo {
    std::string name;
    std::string description;
    std::vector<OptionInfo> options;
    std::vector<PositionalInfo> positionals;
};

struct Model {
    bool globalAfterCommand = true;  // the options may follow the command too
    std::vector<OptionInfo> global;
    std::vector<CommandInfo> commands;
};

void CollectOptions(const CliDefinition& cli, const CLI::App& app, std::vector<OptionInfo>& options,
                    std::vector<PositionalInfo>* positionals) {
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_group().empty()) continue;  // hidden
        if (!opt->nonpositional()) {
            if (positionals != nullptr) {
                positionals->push_back({opt->get_name(), opt->get_description(),
                                        cli.CompletionOf(opt), opt->get_required()});
            }
            continue;
        }
        OptionInfo info;
        for (const std::string& name : opt->get_snames())
            info.names.push_back("-" + name);
        for (const std::string& name : opt->get_lnames())
            info.names.push_back("--" + name);
        if (opt->get_items_expected_max() == 0) {
            info.value = Value::None;  // a flag
        } else {
            info.value = opt->get_expected_min() == 0 ? Value::Optional : Value::Required;
        }
        info.typeName = opt->get_type_name();
        info.description = opt->get_description();
        info.completion = cli.CompletionOf(opt);
        info.informational = opt == app.get_help_ptr() || opt == app.get_help_all_ptr() ||
                             opt == app.get_version_ptr();
        options.push_back(std::move(info));
    }
}

Model Collect(const CliDefinition& cli) {
    Model model;
    CollectOptions(cli, cli.app, model.global, nullptr);
    for (const CLI::App* sub : cli.app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_group().empty()) continue;  // hidden
        model.globalAfterCommand = model.globalAfterCommand && sub->get_fallthrough();
        CommandInfo command;
        command.name = sub->get_name();
        command.description = sub->get_description();
        CollectOptions(cli, *sub, command.options, &command.positionals);
        model.commands.push_back(std::move(command));
    }
    return model;
}

std::string Join(const std::vector<std::string>& words, const std::string& separator) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += separator;
        text += word;
    }
    return text;
}

std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

bool IsLong(const std::string& name) {
    return name.rfind("--", 0) == 0;
}

// Every option once: the global ones, then those of the commands (each command's --help
// only once).
std::vector<const OptionInfo*> AllOptions(const Model& model) {
    std::vector<const OptionInfo*> all;
    std::vector<std::string> seen;
    auto add = [&](const OptionInfo& o) {
        if (std::find(seen.begin(), seen.end(), o.names.front()) != seen.end()) return;
        seen.push_back(o.names.front());
        all.push_back(&o);
    };
    for (const OptionInfo& o : model.global)
        add(o);
    for (const CommandInfo& c : model.commands)
        for (const OptionInfo& o : c.options)
            add(o);
    return all;
}

std::vector<std::string> CommandNames(const Model& model) {
    std::vector<std::string> names;
    for (const CommandInfo& c : model.commands)
        names.push_back(c.name);
    return names;
}

// What the option's value is called: "FILE", "BENCH.json" (without the brackets that
// mark an optional value in the help).
std::string ValueName(const OptionInfo& o) {
    std::string name = o.typeName;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    return name.empty() ? "VALUE" : name;
}

// The option's names, and for the long names with a value the "--name=VALUE" form too.
std::vector<std::string> WordPatterns(const OptionInfo& o) {
    std::vector<std::string> patterns;
    for (const std::string& name : o.names) {
        patterns.push_back(name);
        if (o.value != Value::None && IsLong(name)) patterns.push_back(name + "=*");
    }
    return patterns;
}

// ---- shells --------------------------------------------------------------------------

// Fills a template's @NAME@ placeholders.
std::string Fill(std::string text, const std::vector<std::pair<std::string, std::string>>& values) {
    for (const auto& [name, value] : values)
        text = Replace(text, "@" + name + "@", value);
    return text;
}

// Whether a quick list gets the option too: every global option that is not --help,
// --help-all or --version.
bool Forwarded(const Model& model, const OptionInfo* o) {
    if (o->informational) return false;
    for (const OptionInfo& g : model.global)
        if (&g == o) return true;
    return false;
}

std::vector<std::string> ForwardedWords(const Model& model) {
    std::vector<std::string> words;
    for (const OptionInfo& o : model.global) {
        if (!Forwarded(model, &o)) continue;
        const std::vector<std::string> patterns = WordPatterns(o);
        words.insert(words.end(), patterns.begin(), patterns.end());
    }
    return words;
}

// ---- bash ----------------------------------------------------------------------------

constexpr const char* BASH_TEMPLATE =
    R"sh(# bash completion for @PROGRAM@                    -*- shell-script -*-
# Generated by the build from the program's own definition of its commands and options.

_zelmor_tptool_cli_is_command()
{
    case $1 in
        @COMMAND_PATTERN@) return 0 ;;
    esac
    return 1
}

# Whether words[i] is an option's value given as the next word: the value of an option
# that needs one, or of one that may have one when no command has come yet and the
# word is neither an option nor a command.
_zelmor_tptool_cli_value_at()
{
    local i=$1 command=$2
    ((i > 1)) || return 1
    case ${words[i - 1]} in
@VALUE_CASES@    esac
    return 1
}

# The numbers of the devices that a quick list finds, with the options on the line that
# choose the devices (the simulated bench, a profile).
_zelmor_tptool_cli_devices()
{
    local -a args=()
    local i command=
    for ((i = 1; i < cword; i++)); do
        if _zelmor_tptool_cli_value_at $i "$command"; then
            case ${words[i - 1]} in
@FORWARDED_VALUE_CASE@            esac
            continue
        fi
        case ${words[i]} in
@FORWARDED_WORD_CASE@            -*) ;;
            *) [[ $command ]] || command=${words[i]} ;;
        esac
    done
    local program=${words[0]/#\~/$HOME}
    timeout 5 "$program" "${args[@]}" --json list 2>/dev/null |
        sed -n 's/^ *"number": *\([0-9][0-9]*\).*/\1/p'
}

_zelmor_tptool_cli()
{
    local cur prev words cword split
    _init_completion -s || return

    # The command, and how many of its arguments come before the word completed.
    local i command= nargs=0
    for ((i = 1; i < cword; i++)); do
        _zelmor_tptool_cli_value_at $i "$command" && continue
        case ${words[i]} in
            -*) ;;
            *) if [[ $command ]]; then ((nargs++)); else command=${words[i]}; fi ;;
        esac
    done

    # An option's value.
    if [[ $split == true ]] || _zelmor_tptool_cli_value_at $cword "$command"; then
        case $prev in
@VALUE_COMPLETIONS@        esac
        return
    fi

    if [[ $cur == -* ]]; then
        local options="@GLOBAL_OPTIONS@"
        case $command in
@COMMAND_OPTIONS@        esac
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi

    case $command in
        "") COMPREPLY=($(compgen -W "@COMMANDS@" -- "$cur")) ;;
@POSITIONALS@    esac
} &&
    complete -F _zelmor_tptool_cli @PROGRAM@
)sh";

std::string BashCompletes(Completion completion) {
    switch (completion) {
        case Completion::DeviceNumber:
            return R"sh(COMPREPLY=($(compgen -W "$(_zelmor_tptool_cli_devices)" -- "$cur")))sh";
        case Completion::HexFile:
            return "_filedir hex";
        case Completion::JsonFile:
            return "_filedir json";
        case Completion::File:
            return "_filedir";
        case Completion::None:
            break;
    }
    return ":";
}

void WriteBash(const Model& model, std::ostream& out) {
    const std::vector<const OptionInfo*> all = AllOptions(model);
    const std::string commands = Join(CommandNames(model), " ");

    std::string valueCases, forwardedValues, valueCompletions;
    std::vector<std::string> forwardedValueNames;
    for (const OptionInfo* o : all) {
        if (o->value == Value::None) continue;
        const std::string names = Join(o->names, "|");
        if (o->value == Value::Required) {
            valueCases += "        " + names + ") return 0 ;;\n";
        } else {
            valueCases += "        " + names +
                          ")\n"
                          "            [[ -z $command && ${words[i]} != -* ]] &&\n"
                          "                ! _zelmor_tptool_cli_is_command \"${words[i]}\"\n"
                          "            return\n"
                          "            ;;\n";
        }
        if (Forwarded(model, o))
            forwardedValueNames.insert(forwardedValueNames.end(), o->names.begin(), o->names.end());
        valueCompletions +=
            "            " + names + ")\n                " + BashCompletes(o->completion) + "\n";
        // Given as the next word, the value may as well be the command.
        if (o->value == Value::Optional) {
            valueCompletions +=
                "                [[ $split == true ]] ||\n"
                "                    COMPREPLY+=($(compgen -W \"" +
                commands + "\" -- \"$cur\"))\n";
        }
        valueCompletions += "                ;;\n";
    }
    if (!forwardedValueNames.empty()) {
        forwardedValues =
            "                " + Join(forwardedValueNames, "|") + ") args+=(\"${words[i]}\") ;;\n";
    }
    const std::vector<std::string> forwardedWords = ForwardedWords(model);
    const std::string forwardedWordCase =
        forwardedWords.empty()
            ? ""
            : "            " + Join(forwardedWords, "|") + ") args+=(\"${words[i]}\") ;;\n";

    std::vector<std::string> globalNames;
    for (const OptionInfo& o : model.global)
        globalNames.insert(globalNames.end(), o.names.begin(), o.names.end());
    std::string commandOptions, positionals;
    for (const CommandInfo& c : model.commands) {
        std::vector<std::string> names;
        for (const OptionInfo& o : c.options)
            names.insert(names.end(), o.names.begin(), o.names.end());
        if (!names.empty())
            commandOptions +=
                "            " + c.name + ") options+=\" " + Join(names, " ") + "\" ;;\n";
        if (c.positionals.empty()) continue;
        positionals += "        " + c.name + ")\n            case $nargs in\n";
        for (size_t i = 0; i < c.positionals.size(); ++i)
            positionals += "                " + std::to_string(i) + ") " +
                           BashCompletes(c.positionals[i].completion) + " ;;\n";
        positionals += "            esac\n            ;;\n";
    }

    out << Fill(BASH_TEMPLATE, {{"PROGRAM", PROGRAM_NAME},
                                {"COMMAND_PATTERN", Join(CommandNames(model), "|")},
                                {"VALUE_CASES", valueCases},
                                {"FORWARDED_VALUE_CASE", forwardedValues},
                                {"FORWARDED_WORD_CASE", forwardedWordCase},
                                {"VALUE_COMPLETIONS", valueCompletions},
                                {"GLOBAL_OPTIONS", Join(globalNames, " ")},
                                {"COMMAND_OPTIONS", commandOptions},
                                {"COMMANDS", commands},
                                {"POSITIONALS", positionals}});
}

// ---- zsh -----------------------------------------------------------------------------

constexpr const char* ZSH_TEMPLATE = R"sh(#compdef @PROGRAM@
# zsh completion for @PROGRAM@.
# Generated by the build from the program's own definition of its commands and options.

# The numbers of the devices that a quick list finds, with the options on the line that
# choose the devices (the simulated bench, a profile).
_zelmor_tptool_cli_devices() {
  local -a args numbers w=("${_zelmor_tptool_cli_words[@]}")
  local i command=
  for ((i = 2; i < _zelmor_tptool_cli_current; i++)); do
    # The value of an option, given as the next word.
    case $w[i-1] in
@VALUE_CASES@    esac
    case $w[i] in
@FORWARDED_WORD_CASE@      (-*) ;;
      (*) [[ -n $command ]] || command=$w[i] ;;
    esac
  done
  numbers=(${(f)"$(timeout 5 ${~w[1]} $args --json list 2>/dev/null |
    sed -n 's/^ *"number": *\([0-9][0-9]*\).*/\1/p')"})
  _wanted devices expl 'device number' compadd -a numbers
}

_@PROGRAM@() {
  local curcontext=$curcontext state state_descr line ret=1
  typeset -A opt_args
  # The whole line, for the quick list: _arguments moves on to the command's words.
  local -a _zelmor_tptool_cli_words=("${words[@]}")
  local _zelmor_tptool_cli_current=$CURRENT
  local -a _zelmor_tptool_cli_commands=(@COMMANDS@)
  local -a informational=(
@INFORMATIONAL@  )
  local -a global=(
@GLOBAL@  )
  local -a commands=(
@DESCRIBED_COMMANDS@  )

  _arguments -C $informational $global ': :->command' '*:: :->argument' && ret=0
  case $state in
    (command)
      _describe -t commands command commands && ret=0
      ;;
    (argument)
      curcontext=${curcontext%:*:*}:@PROGRAM@-$line[1]:
      case $line[1] in
@COMMAND_CASES@      esac
      ;;
  esac
  return ret
}

_@PROGRAM@ "$@"
)sh";

// Quoted for the shell in single quotes.
std::string ZshQuoted(const std::string& text) {
    return "'" + Replace(text, "'", "'\\''") + "'";
}

// Escaped for the description in _arguments' brackets.
std::string ZshDescription(const std::string& text) {
    return Replace(Replace(Replace(text, "\\", "\\\\"), "]", "\\]"), "[", "\\[");
}

// Escaped for a colon-separated field of _arguments or _describe.
std::string ZshField(const std::string& text) {
    return Replace(ZshDescription(text), ":", "\\:");
}

std::string ZshCompletes(Completion completion) {
    switch (completion) {
        case Completion::DeviceNumber:
            return "_zelmor_tptool_cli_devices";
        case Completion::HexFile:
            return "_files -g \"*.(hex|HEX)(-.)\"";
        case Completion::JsonFile:
            return "_files -g \"*.json(-.)\"";
        case Completion::File:
            return "_files";
        case Completion::None:
            break;
    }
    return " ";
}

// The option's entries for _arguments, one per name, each quoted.
std::vector<std::string> ZshOptionEntries(const OptionInfo& o) {
    const std::string exclusive =
        o.informational ? "(- *)" : (o.names.size() > 1 ? "(" + Join(o.names, " ") + ")" : "");
    std::vector<std::string> entries;
    for (const std::string& name : o.names) {
        std::string entry = exclusive + name;
        if (o.value == Value::Required) entry += IsLong(name) ? "=" : "+";
        if (o.value == Value::Optional && IsLong(name)) entry += "=-";
        entry += "[" + ZshDescription(o.description) + "]";
        const std::string message = ZshField(ValueName(o));
        if (o.value == Value::Required) entry += ":" + message + ":" + ZshCompletes(o.completion);
        if (o.value == Value::Optional) entry += "::" + message + ":" + ZshCompletes(o.completion);
        entries.push_back(ZshQuoted(entry));
    }
    return entries;
}

void WriteZsh(const Model& model, std::ostream& out) {
    std::string valueCases;
    for (const OptionInfo* o : AllOptions(model)) {
        if (o->value == Value::None) continue;
        const std::string take = Forwarded(model, o) ? "args+=($w[i]); continue" : "continue";
        valueCases += "      (" + Join(o->names, "|") + ")\n";
        if (o->value == Value::Required) {
            valueCases += "        " + take + " ;;\n";
        } else {
            valueCases +=
                "        if [[ -z $command && $w[i] != -* ]] &&\n"
                "          (( ! ${_zelmor_tptool_cli_commands[(Ie)$w[i]]} )); then\n"
                "          " +
                take + "\n        fi ;;\n";
        }
    }
    const std::vector<std::string> forwardedWords = ForwardedWords(model);
    const std::string forwardedWordCase =
        forwardedWords.empty() ? ""
                               : "      (" + Join(forwardedWords, "|") + ") args+=($w[i]) ;;\n";

    std::string informational, global, described, commandCases;
    for (const OptionInfo& o : model.global)
        for (const std::string& entry : ZshOptionEntries(o))
            (o.informational ? informational : global) += "    " + entry + "\n";
    for (const CommandInfo& c : model.commands) {
        described += "    " + ZshQuoted(Replace(c.name, ":", "\\:") + ":" + c.description) + "\n";
        commandCases += "        (" + c.name + ")\n          _arguments $global";
        for (const OptionInfo& o : c.options)
            for (const std::string& entry : ZshOptionEntries(o))
                commandCases += " \\\n            " + entry;
        for (size_t i = 0; i < c.positionals.size(); ++i) {
            const PositionalInfo& p = c.positionals[i];
            commandCases += " \\\n            " +
                            ZshQuoted(std::to_string(i + 1) + (p.required ? ":" : "::") +
                                      ZshField(p.description) + ":" + ZshCompletes(p.completion));
        }
        commandCases += " && ret=0\n          ;;\n";
    }

    out << Fill(ZSH_TEMPLATE, {{"PROGRAM", PROGRAM_NAME},
                               {"VALUE_CASES", valueCases},
                               {"FORWARDED_WORD_CASE", forwardedWordCase},
                               {"COMMANDS", Join(CommandNames(model), " ")},
                               {"INFORMATIONAL", informational},
                               {"GLOBAL", global},
                               {"DESCRIBED_COMMANDS", described},
                               {"COMMAND_CASES", commandCases}});
}

// ---- man -----------------------------------------------------------------------------

std::string Roff(const std::string& text) {
    std::string escaped = Replace(text, "\\", "\\e");
    if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'')) escaped = "\\&" + escaped;
    return Replace(escaped, "\n", " ");
}

std::string RoffName(const std::string& name) {
    return Replace(Roff(name), "-", "\\-");
}

std::string OptionUsage(const OptionInfo& o) {
    std::vector<std::string> names;
    for (const std::string& name : o.names)
        names.push_back("\\fB" + RoffName(name) + "\\fR");
    std::string usage = Join(names, ", ");
    if (o.value == Value::Required) usage += " \\fI" + Roff(ValueName(o)) + "\\fR";
    if (o.value == Value::Optional) usage += "[=\\fI" + Roff(ValueName(o)) + "\\fR]";
    return usage;
}

void WriteMan(const Model& model, std::ostream& out) {
    out << "[COMMANDS]\n";
    if (model.globalAfterCommand) out << "The options above may follow the command as well.\n";
    for (const CommandInfo& c : model.commands) {
        std::string usage = "\\fB" + RoffName(c.name) + "\\fR";
        for (const PositionalInfo& p : c.positionals)
            usage +=
                p.required ? " \\fI" + Roff(p.name) + "\\fR" : " [\\fI" + Roff(p.name) + "\\fR]";
        std::vector<const OptionInfo*> options;
        for (const OptionInfo& o : c.options)
            if (!o.informational) options.push_back(&o);
        for (const OptionInfo* o : options)
            usage += " [" + OptionUsage(*o) + "]";
        out << ".TP\n" << usage << "\n" << Roff(c.description) << "\n";
        if (c.positionals.empty() && options.empty()) continue;
        out << ".RS\n";
        for (const PositionalInfo& p : c.positionals)
            out << ".TP\n\\fI" << Roff(p.name) << "\\fR\n" << Roff(p.description) << "\n";
        for (const OptionInfo* o : options)
            out << ".TP\n" << OptionUsage(*o) << "\n" << Roff(o->description) << "\n";
        out << ".RE\n";
    }
    out << "\n[EXIT STATUS]\n";
    for (const ExitStatusMeaning& e : EXIT_STATUS_MEANINGS)
        out << ".TP\n" << e.status << "\n" << Roff(e.meaning) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    const std::string what = argc == 2 ? argv[1] : "";
    const std::unique_ptr<CliDefinition> cli = MakeCliDefinition();
    const Model model = Collect(*cli);
    if (what == "bash") {
        WriteBash(model, std::cout);
    } else if (what == "zsh") {
        WriteZsh(model, std::cout);
    } else if (what == "man") {
        WriteMan(model, std::cout);
    } else {
        std::cerr << "usage: zelmor_cli_docs bash|zsh|man\n";
        return 2;
    }
    return std::cout.flush() ? 0 : 1;
}
