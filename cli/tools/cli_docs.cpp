// Writes what the build generates from the command-line tool's own definition, so that
// none of it can fall out of step with what the program accepts:
//   zelmor_cli_docs bash   the bash completion (for bash-completion)
//   zelmor_cli_docs zsh    the zsh completion
//   zelmor_cli_docs man    the manual page's SYNOPSIS, COMMANDS and EXIT STATUS
//                          sections, as an include file for help2man
// It knows one level of commands, and a command whose one command is its first argument. What a
// value or argument completes to is what the definition marks with Completes(); an unmarked one
// completes to nothing.
#include <algorithm>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli/definition.h"
#include "device/device_types.h"
#include "frontend/device_info_text.h"

namespace {

using namespace zelmor::cli;

// Decides how the shells treat the word after an option: None never takes it, Required always
// does, and Optional takes it only under the conditions written into the scripts.
enum class Value { None, Optional, Required };

// A plain copy of what the writers need from a CLI11 option, so that they work without the parser.
struct OptionInfo {
    // Short names come first, and there is at least one. The first name serves as the option's key
    // in AllOptions().
    std::vector<std::string> names;  // with their dashes: "-y", "--yes"
    Value value = Value::None;
    std::string typeName;
    std::string description;
    CompletionRule completion;
    bool informational = false;  // --help, --help-all, --version: prints and exits
};

// Has no number of its own: its index in CommandInfo::positionals is the argument's place on the
// command line.
struct PositionalInfo {
    std::string name;
    std::string description;
    CompletionRule completion;
    bool required = false;
};

struct CommandInfo {
    std::string name;
    std::string description;
    std::string synopsis;  // the definition's, where it has one
    std::vector<OptionInfo> options;
    std::vector<PositionalInfo> positionals;
};

// Filled once by Collect() and read by all three writers. AllOptions() hands out pointers into it
// and Forwarded() compares addresses, so it must neither be copied nor changed while a writer
// runs.
struct Model {
    bool globalAfterCommand = true;  // the options may follow the command too
    std::vector<OptionInfo> global;
    std::vector<CommandInfo> commands;
};

// Appends to the lists it is given, which lets Collect() put a nested command's arguments behind
// those already there. With null `positionals`, arguments are left out.
void CollectOptions(const CliDefinition& cli, const CLI::App& app, std::vector<OptionInfo>& options,
                    std::vector<PositionalInfo>* positionals) {
    for (const CLI::Option* opt : app.get_options()) {
        if (opt->get_group().empty()) continue;  // hidden
        // In CLI11 an option with any short or long name counts as nonpositional. What passes this
        // test therefore has at least one name, which later calls of names.front() depend on.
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
        // A flag accepts no items at all. Otherwise a minimum of zero means that the option may
        // stand alone, as in "--name" beside "--name=VALUE".
        if (opt->get_items_expected_max() == 0) {
            info.value = Value::None;  // a flag
        } else {
            info.value = opt->get_expected_min() == 0 ? Value::Optional : Value::Required;
        }
        info.typeName = opt->get_type_name();
        info.description = opt->get_description();
        info.completion = cli.CompletionOf(opt);
        // Compared by address with the app's own pointers, so these options are recognised
        // whatever they are called. An app without one of them has a null pointer there, which
        // matches no option.
        info.informational = opt == app.get_help_ptr() || opt == app.get_help_all_ptr() ||
                             opt == app.get_version_ptr();
        options.push_back(std::move(info));
    }
}

Model Collect(const CliDefinition& cli) {
    Model model;
    CollectOptions(cli, cli.app, model.global, nullptr);
    // With a filter CLI11 returns the defined subcommands; without one it would return those
    // parsed, and nothing has been parsed here.
    for (const CLI::App* sub : cli.app.get_subcommands([](const CLI::App*) { return true; })) {
        if (sub->get_group().empty()) continue;  // hidden
        // One visible command without fallthrough is enough to make this false, since the manual's
        // sentence speaks for all commands at once.
        model.globalAfterCommand = model.globalAfterCommand && sub->get_fallthrough();
        CommandInfo command;
        command.name = sub->get_name();
        command.description = sub->get_description();
        command.synopsis = cli.SynopsisOf(sub);
        CollectOptions(cli, *sub, command.options, &command.positionals);
        // A command of one command of its own (manifest make): that command's name is its
        // first argument, and its options and arguments follow.
        for (const CLI::App* nested : sub->get_subcommands([](const CLI::App*) { return true; })) {
            // For "manifest make" this makes "make" argument 0, required and with itself as the
            // only choice. The arguments of the nested command follow from index 1.
            command.positionals.push_back({nested->get_name(), nested->get_description(),
                                           CompletionRule::OneOf({nested->get_name()}), true});
            std::vector<OptionInfo> options;
            CollectOptions(cli, *nested, options, &command.positionals);
            for (OptionInfo& o : options) {
                // Both levels usually have the same --help. Options are the same when their whole
                // name lists match, and the outer command's one is kept.
                const bool known =
                    std::any_of(command.options.begin(), command.options.end(),
                                [&](const OptionInfo& other) { return other.names == o.names; });
                if (!known) command.options.push_back(std::move(o));
            }
        }
        model.commands.push_back(std::move(command));
    }
    return model;
}

// An empty list gives an empty string, and {"a", "b"} with "|" gives "a|b". The separator depends
// on text already being there, so an empty first word gets none after it.
std::string Join(const std::vector<std::string>& words, const std::string& separator) {
    std::string text;
    for (const std::string& word : words) {
        if (!text.empty()) text += separator;
        text += word;
    }
    return text;
}

// The search goes on behind the inserted text, so `to` may contain `from`, as in the quoting of
// single quotes. `from` must not be empty, or the search would match everywhere without end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// rfind with position 0 can match only at the start, so this is a prefix test that does not search
// the rest.
bool IsLong(const std::string& name) {
    return name.rfind("--", 0) == 0;
}

// Every option once: the global ones, then those of the commands (each command's --help
// only once).
std::vector<const OptionInfo*> AllOptions(const Model& model) {
    // The result points into the model. When names clash the global option wins, because it is
    // added first; a command's option of the same first name is absent here, and WriteBash()
    // handles one that takes a value separately.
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
    // "[BENCH.json]" becomes "BENCH.json", while a bare "[]" is too short and stays. An option
    // without a type name is shown as VALUE.
    std::string name = o.typeName;
    if (name.size() > 2 && name.front() == '[' && name.back() == ']')
        name = name.substr(1, name.size() - 2);
    return name.empty() ? "VALUE" : name;
}

// The option's names, and for the long names with a value the "--name=VALUE" form too.
std::vector<std::string> WordPatterns(const OptionInfo& o) {
    // The results are shell patterns, not plain words: "-o" and "--out" with a value give "-o",
    // "--out" and "--out=*". A flag gives just its names.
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
    // The pairs are applied in order to the whole text, so a placeholder inside an inserted value
    // is filled too if its pair comes later. A placeholder without a pair stays in the output.
    for (const auto& [name, value] : values)
        text = Replace(text, "@" + name + "@", value);
    return text;
}

// Whether a quick list gets the option too: every global option that is not --help,
// --help-all or --version.
bool Forwarded(const Model& model, const OptionInfo* o) {
    // Identity is the address, not the name. A command's option that shares a global option's name
    // is therefore not forwarded, and `o` has to point into this model's own global list.
    if (o->informational) return false;
    for (const OptionInfo& g : model.global)
        if (&g == o) return true;
    return false;
}

// Covers flags, "--name=VALUE" and the name half of "--name VALUE". The value half is a word of
// its own and is added by the value cases of each script.
std::vector<std::string> ForwardedWords(const Model& model) {
    std::vector<std::string> words;
    for (const OptionInfo& o : model.global) {
        if (!Forwarded(model, &o)) continue;
        const std::vector<std::string> patterns = WordPatterns(o);
        words.insert(words.end(), patterns.begin(), patterns.end());
    }
    return words;
}

// Every kind a device record can have, for the names the quick list shows.
constexpr uint32_t DEVICE_KINDS[] = {zelmor::DEVICE_NONE,           zelmor::DEVICE_I2C_TOUCH,
                                     zelmor::DEVICE_I2C_BOOTLOADER, zelmor::DEVICE_USB_TOUCH,
                                     zelmor::DEVICE_USB_BOOTLOADER, zelmor::DEVICE_BRIDGE};

// The kind names ("Bridge Device") of the devices a completion offers, as the quick
// list's "kind" shows them, joined by '|'; empty for every kind.
std::string KindNames(const CompletionRule& rule) {
    // Without a predicate there is no restriction, and the awk program takes the empty string as
    // every kind.
    if (rule.kinds == nullptr) return "";
    std::vector<std::string> names;
    // The predicate works on kind numbers, but the JSON holds names, so each known kind is tried
    // and the accepted ones are translated. Two accepted kinds give a text such as "A|B", which
    // awk splits again.
    for (uint32_t kind : DEVICE_KINDS)
        if (rule.kinds(kind)) names.push_back(zelmor::DeviceKindName(kind));
    return Join(names, "|");
}

// Where a listed completion's values come from: the command whose --json output holds
// them, and the member of each of its objects.
struct Listed {
    // The command and the field go into both scripts; the tag and the description are used by zsh
    // alone.
    const char* command;  // "list" or "history"
    const char* field;    // "number", "port", "serial"
    const char* tag;      // zsh's tag and description of the values
    const char* description;
};
// An empty result means that the values do not come from running the tool, and the callers then
// turn to file patterns or fixed choices.
std::optional<Listed> ListedOf(Completion completion) {
    switch (completion) {
        case Completion::DeviceNumber:
            return Listed{"list", "number", "devices", "device number"};
        case Completion::Port:
            return Listed{"list", "port", "ports", "USB port"};
        case Completion::Serial:
            return Listed{"list", "serial", "serials", "serial number"};
        // Has the same field and tag as Port but asks the history, so a port can be offered when
        // no device is there now.
        case Completion::RecordedPort:
            return Listed{"history", "port", "ports", "USB port"};
        default:
            return std::nullopt;
    }
}

// Quoted for the shell in single quotes (the same in bash and zsh).
std::string SingleQuoted(const std::string& text) {
    // Inside single quotes the shell knows no escape, so a quote closes the string, adds an
    // escaped one and opens it again: it's becomes 'it'\''s'.
    return "'" + Replace(text, "'", "'\\''") + "'";
}

// Picks one member out of the objects that the tool's --json list or history prints,
// one member a line: the value of FIELD of every object whose "kind" (or "deviceKind")
// is one of KINDS ('|'-separated; every object when empty), each value once. A null or
// empty value is none. Shared by both shells; it holds no single quote.
constexpr const char* AWK_PROGRAM = R"awk(
BEGIN { n = split(kinds, list, "|"); for (i = 1; i <= n; i++) wanted[list[i]] = 1 }
/^ *[{]/ { kind = ""; value = "" }
match($0, /^ *"[A-Za-z]+": /) {
    key = substr($0, RSTART, RLENGTH); sub(/^ *"/, "", key); sub(/": $/, "", key)
    text = substr($0, RSTART + RLENGTH); sub(/,$/, "", text)
    if (text == "null") text = ""
    else if (text ~ /^".*"$/) {
        text = substr(text, 2, length(text) - 2); gsub(/\\"/, "\"", text); gsub(/\\\\/, "\\", text)
    }
    if (key == "kind" || key == "deviceKind") kind = text
    if (key == field) value = text
}
/^ *[}]/ && value != "" && (n == 0 || kind in wanted) && !(value in seen) { seen[value] = 1; print value }
)awk";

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
    case "$command ${words[i - 1]}" in
@COMMAND_VALUE_CASES@    esac
    case ${words[i - 1]} in
@VALUE_CASES@    esac
    return 1
}

# _zelmor_tptool_cli_listed COMMAND FIELD KINDS
# What a quick run of COMMAND (list, or history) prints with --json, with the options
# on the line that choose the devices and the history (the simulated bench, a profile,
# --history): the values of FIELD (number, port, serial), each once, of the devices
# whose kind is one of KINDS ('|'-separated; every device when empty).
_zelmor_tptool_cli_listed()
{
    local source=$1 field=$2 kinds=$3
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
    timeout 5 "$program" "${args[@]}" --json "$source" 2>/dev/null |
        awk -v field="$field" -v kinds="$kinds" '@AWK_PROGRAM@'
}

# _zelmor_tptool_cli_offer_listed COMMAND FIELD KINDS [LIST]
# Offers those values for the word completed; with LIST "," the word is a
# comma-separated list, and its last item is completed.
_zelmor_tptool_cli_offer_listed()
{
    local prefix=
    [[ ${4-} == , && $cur == *,* ]] && prefix=${cur%,*},
    local IFS=$'\n'
    COMPREPLY=($(compgen -P "$prefix" -W "$(_zelmor_tptool_cli_listed "$1" "$2" "$3")" \
        -- "${cur#"$prefix"}"))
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

    # An option's value: the command's own options first, then the global ones.
    if [[ $split == true ]] || _zelmor_tptool_cli_value_at $cword "$command"; then
        case "$command $prev" in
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

// Returns one shell command that fills COMPREPLY, ready to stand in a case branch. The kinds are
// quoted because they contain '|' and spaces, which the shell would otherwise act on.
std::string BashCompletes(const CompletionRule& rule) {
    if (const std::optional<Listed> listed = ListedOf(rule.completion)) {
        std::string call = std::string("_zelmor_tptool_cli_offer_listed ") + listed->command + " " +
                           listed->field + " " + SingleQuoted(KindNames(rule));
        // The fourth argument makes the helper complete the last item only: for "1,2" it keeps
        // "1," as the prefix and completes "2". Without it the whole word is one value.
        if (rule.list) call += " ,";
        return call;
    }
    switch (rule.completion) {
        case Completion::HexFile:
            return "_filedir hex";
        case Completion::JsonFile:
            return "_filedir json";
        case Completion::File:
            return "_filedir";
        case Completion::Choice:
            // compgen splits the list at white space, and the text stands in double quotes, so a
            // choice must be a single word without characters that are special there.
            return "COMPREPLY=($(compgen -W \"" + Join(rule.choices, " ") + "\" -- \"$cur\"))";
        default:
            break;
    }
    // The shell's no-op. It gives the branch a valid command and leaves COMPREPLY empty.
    return ":";
}

// Each piece is built as finished case branches, indented to fit its place in the template, and
// Fill() puts them together at the end.
void WriteBash(const Model& model, std::ostream& out) {
    const std::vector<const OptionInfo*> all = AllOptions(model);
    const std::string commands = Join(CommandNames(model), " ");

    // A command's option that has a global option's name (manifest's --version, which
    // takes a value where the global one is a flag) is told by its command.
    std::string commandValueCases;
    for (const CommandInfo& c : model.commands) {
        for (const OptionInfo& o : c.options) {
            // Such an option is missing from AllOptions(), so without this branch its value would
            // be taken for an argument and shift the count. For manifest the branch is "manifest
            // --version") return 0 ;; and the script tests it before the general ones.
            const bool shadows =
                std::any_of(model.global.begin(), model.global.end(),
                            [&](const OptionInfo& g) { return g.names == o.names; });
            if (o.value == Value::None || !shadows) continue;
            std::vector<std::string> patterns;
            for (const std::string& name : o.names)
                patterns.push_back("\"" + c.name + " " + name + "\"");
            commandValueCases += "        " + Join(patterns, "|") + ") return 0 ;;\n";
        }
    }

    std::string valueCases, forwardedValues;
    std::vector<std::string> forwardedValueNames;
    for (const OptionInfo* o : all) {
        // A flag gets no branch, so the script's function falls through to "return 1" and the next
        // word counts as a command or argument.
        if (o->value == Value::None) continue;
        const std::string names = Join(o->names, "|");
        if (o->value == Value::Required) {
            valueCases += "        " + names + ") return 0 ;;\n";
        } else {
            // The bare "return" passes on the status of the && chain above it. The word is thus a
            // value only if no command has come yet and it is neither an option nor a command.
            valueCases += "        " + names +
                          ")\n"
                          "            [[ -z $command && ${words[i]} != -* ]] &&\n"
                          "                ! _zelmor_tptool_cli_is_command \"${words[i]}\"\n"
                          "            return\n"
                          "            ;;\n";
        }
        // Only the plain names are needed here, since "--name=VALUE" is one word and is copied
        // whole by the forwarded words.
        if (Forwarded(model, o))
            forwardedValueNames.insert(forwardedValueNames.end(), o->names.begin(), o->names.end());
    }
    // With no names the branch would begin with a bare ")", which is a syntax error in a case, so
    // it is left out altogether. The forwarded words below are treated likewise.
    if (!forwardedValueNames.empty()) {
        forwardedValues =
            "                " + Join(forwardedValueNames, "|") + ") args+=(\"${words[i]}\") ;;\n";
    }
    const std::vector<std::string> forwardedWords = ForwardedWords(model);
    const std::string forwardedWordCase =
        forwardedWords.empty()
            ? ""
            : "            " + Join(forwardedWords, "|") + ") args+=(\"${words[i]}\") ;;\n";

    // The value of an option, matched as "COMMAND OPTION": a command's option only after
    // its command, a global option anywhere. A command's options come first, so that one
    // of the same name as a global option would be its own.
    std::string valueCompletions;
    const auto addValueCompletion = [&](const std::string& command, const OptionInfo& o) {
        if (o.value == Value::None) return;
        std::vector<std::string> patterns;
        // For a global option the pattern is *" --name", which matches "history --name" as well as
        // " --name" before any command. For a command's option it is the exact text "history
        // --name".
        for (const std::string& name : o.names)
            patterns.push_back(command.empty() ? "*\" " + name + "\""
                                               : "\"" + command + " " + name + "\"");
        valueCompletions += "            " + Join(patterns, "|") + ")\n                " +
                            BashCompletes(o.completion) + "\n";
        // Given as the next word, the value may as well be the command.
        if (o.value == Value::Optional) {
            // In the form "--name=VALUE" `split` is true and only values are offered. Otherwise
            // the command names are added to them, not put in their place.
            valueCompletions +=
                "                [[ $split == true ]] ||\n"
                "                    COMPREPLY+=($(compgen -W \"" +
                commands + "\" -- \"$cur\"))\n";
        }
        valueCompletions += "                ;;\n";
    };
    for (const CommandInfo& c : model.commands)
        for (const OptionInfo& o : c.options)
            addValueCompletion(c.name, o);
    // An empty command name selects the pattern for any command. Bash takes the first branch that
    // matches, so these have to stay behind the loop above.
    for (const OptionInfo& o : model.global)
        addValueCompletion("", o);

    std::vector<std::string> globalNames;
    for (const OptionInfo& o : model.global)
        globalNames.insert(globalNames.end(), o.names.begin(), o.names.end());
    std::string commandOptions, positionals;
    for (const CommandInfo& c : model.commands) {
        std::vector<std::string> names;
        for (const OptionInfo& o : c.options)
            names.insert(names.end(), o.names.begin(), o.names.end());
        // The script starts with the global names and appends these, so the text begins with a
        // space. A command without options gets no branch and offers the global ones alone.
        if (!names.empty())
            commandOptions +=
                "            " + c.name + ") options+=\" " + Join(names, " ") + "\" ;;\n";
        if (c.positionals.empty()) continue;
        positionals += "        " + c.name + ")\n            case $nargs in\n";
        // The index equals `nargs`, the number of arguments already on the line: with none typed,
        // branch 0 completes the first. Past the last argument no branch matches and nothing is
        // offered.
        for (size_t i = 0; i < c.positionals.size(); ++i)
            positionals += "                " + std::to_string(i) + ") " +
                           BashCompletes(c.positionals[i].completion) + " ;;\n";
        positionals += "            esac\n            ;;\n";
    }

    // The awk program goes between single quotes that the template already has, so it is inserted
    // as it is and not through SingleQuoted().
    out << Fill(BASH_TEMPLATE, {{"PROGRAM", PROGRAM_NAME},
                                {"COMMAND_PATTERN", Join(CommandNames(model), "|")},
                                {"COMMAND_VALUE_CASES", commandValueCases},
                                {"VALUE_CASES", valueCases},
                                {"FORWARDED_VALUE_CASE", forwardedValues},
                                {"FORWARDED_WORD_CASE", forwardedWordCase},
                                {"AWK_PROGRAM", AWK_PROGRAM},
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

# _zelmor_tptool_cli_listed COMMAND FIELD LIST TAG DESCRIPTION KINDS
# Offers what a quick run of COMMAND (list, or history) prints with --json, with the
# options on the line that choose the devices and the history (the simulated bench, a
# profile, --history): the values of FIELD (number, port, serial), each once, of the
# devices whose kind is one of KINDS ('|'-separated; every device when empty). With LIST
# "," the word is a comma-separated list, and its last item is completed ("-": one value).
_zelmor_tptool_cli_listed() {
  local source=$1 field=$2 list=$3 tag=$4 description=$5 kinds=$6
  local -a args values w=("${_zelmor_tptool_cli_words[@]}")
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
  values=(${(f)"$(timeout 5 ${~w[1]} $args --json $source 2>/dev/null |
    awk -v field=$field -v kinds=$kinds '@AWK_PROGRAM@')"})
  [[ $list == , ]] && compset -P '*,'
  _wanted $tag expl $description compadd -a values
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

// Escaped for the description in _arguments' brackets.
std::string ZshDescription(const std::string& text) {
    // Backslashes are doubled first; done later, this would double the ones added before the
    // brackets. "[a]" becomes "\[a\]".
    return Replace(Replace(Replace(text, "\\", "\\\\"), "]", "\\]"), "[", "\\[");
}

// Escaped for a colon-separated field of _arguments or _describe.
std::string ZshField(const std::string& text) {
    // The colon is escaped last, so its backslash is not doubled. Unescaped, a colon in the text
    // would end the field early and the rest would be read as the next one.
    return Replace(ZshDescription(text), ":", "\\:");
}

// Returns the action part of an _arguments entry. Double quotes are used inside because the
// finished entry is put in single quotes by the callers.
std::string ZshCompletes(const CompletionRule& rule) {
    // In braces, the call is evaluated as it stands: _arguments adds no options of
    // compadd's to it.
    if (const std::optional<Listed> listed = ListedOf(rule.completion)) {
        return std::string("{_zelmor_tptool_cli_listed ") + listed->command + " " + listed->field +
               (rule.list ? " , " : " - ") + listed->tag + " \"" + listed->description + "\" \"" +
               KindNames(rule) + "\"}";
    }
    switch (rule.completion) {
        case Completion::HexFile:
            // The qualifier (-.) admits regular files, also through symbolic links; _files goes on
            // offering directories to descend into.
            return "_files -g \"*.(hex|HEX)(-.)\"";
        case Completion::JsonFile:
            return "_files -g \"*.json(-.)\"";
        case Completion::File:
            return "_files";
        case Completion::Choice:
            // _arguments reads a list in parentheses as the matches themselves. It is split at
            // spaces, so each choice must be one word.
            return "(" + Join(rule.choices, " ") + ")";
        default:
            break;
    }
    // A single space as the action makes _arguments show the value's description without offering
    // a match.
    return " ";
}

// The option's entries for _arguments, one per name, each quoted.
std::vector<std::string> ZshOptionEntries(const OptionInfo& o) {
    // "(- *)" rules out every other option and argument, since such an option prints and exits.
    // Several names of one option rule each other out, as in "(-y --yes)"; a single name needs no
    // list.
    const std::string exclusive =
        o.informational ? "(- *)" : (o.names.size() > 1 ? "(" + Join(o.names, " ") + ")" : "");
    std::vector<std::string> entries;
    for (const std::string& name : o.names) {
        std::string entry = exclusive + name;
        // "=" lets a long option's value follow in the same word or the next, and "+" does the
        // same for a short one. "=-" below accepts the same word only, so after an optional
        // value's bare name the next word can be the command.
        if (o.value == Value::Required) entry += IsLong(name) ? "=" : "+";
        if (o.value == Value::Optional && IsLong(name)) entry += "=-";
        entry += "[" + ZshDescription(o.description) + "]";
        const std::string message = ZshField(ValueName(o));
        // One colon makes the value required and two make it optional. For --out with a FILE the
        // entry ends in ":FILE:" and the action.
        if (o.value == Value::Required) entry += ":" + message + ":" + ZshCompletes(o.completion);
        if (o.value == Value::Optional) entry += "::" + message + ":" + ZshCompletes(o.completion);
        // Quoted last, when the entry is complete, so quotes in the description and in the action
        // are covered by the same pass.
        entries.push_back(SingleQuoted(entry));
    }
    return entries;
}

// Leans on _arguments for most of the parsing. Only the quick list walks through the words itself,
// and the value cases and forwarded words built first are for that loop.
void WriteZsh(const Model& model, std::ostream& out) {
    std::string valueCases;
    for (const OptionInfo* o : AllOptions(model)) {
        if (o->value == Value::None) continue;
        // "continue" goes to the next word before the script's second case, which would otherwise
        // take the value for the command. The value of a forwarded option is saved for the quick
        // run first.
        const std::string take = Forwarded(model, o) ? "args+=($w[i]); continue" : "continue";
        valueCases += "      (" + Join(o->names, "|") + ")\n";
        if (o->value == Value::Required) {
            valueCases += "        " + take + " ;;\n";
        } else {
            // The subscript flags (Ie) give the index of an exact match, or 0 for none, so the
            // test is true for a word that is no command. The conditions are the same as in the
            // bash script.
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
    // The two arrays are kept apart because the options that print and exit are offered before the
    // command only; a command's branch uses $global and brings its own --help with its options.
    for (const OptionInfo& o : model.global)
        for (const std::string& entry : ZshOptionEntries(o))
            (o.informational ? informational : global) += "    " + entry + "\n";
    for (const CommandInfo& c : model.commands) {
        // _describe splits at the first unescaped colon, so colons are escaped in the name but may
        // stand as they are in the description.
        described +=
            "    " + SingleQuoted(Replace(c.name, ":", "\\:") + ":" + c.description) + "\n";
        // $global is expanded unquoted on purpose: zsh makes each array element one argument and
        // does not split it at the spaces in the descriptions.
        commandCases += "        (" + c.name + ")\n          _arguments $global";
        for (const OptionInfo& o : c.options)
            for (const std::string& entry : ZshOptionEntries(o))
                commandCases += " \\\n            " + entry;
        for (size_t i = 0; i < c.positionals.size(); ++i) {
            const PositionalInfo& p = c.positionals[i];
            commandCases +=
                " \\\n            " +
                SingleQuoted(std::to_string(i + 1) + (p.required ? ":" : "::") +
                             ZshField(p.description) + ":" + ZshCompletes(p.completion));
        }
        // Every entry before this ends without a line break and the next brings its own " \", so
        // the status test closes the same command.
        commandCases += " && ret=0\n          ;;\n";
    }

    out << Fill(ZSH_TEMPLATE, {{"PROGRAM", PROGRAM_NAME},
                               {"VALUE_CASES", valueCases},
                               {"AWK_PROGRAM", AWK_PROGRAM},
                               {"FORWARDED_WORD_CASE", forwardedWordCase},
                               {"COMMANDS", Join(CommandNames(model), " ")},
                               {"INFORMATIONAL", informational},
                               {"GLOBAL", global},
                               {"DESCRIBED_COMMANDS", described},
                               {"COMMAND_CASES", commandCases}});
}

// ---- man -----------------------------------------------------------------------------

std::string Roff(const std::string& text) {
    // Backslashes become "\e" first, so that the "\&" added next stays intact. roff reads a line
    // that starts with '.' or a quote as a request; ".hex" becomes "\&.hex", which prints the
    // same.
    std::string escaped = Replace(text, "\\", "\\e");
    if (!escaped.empty() && (escaped[0] == '.' || escaped[0] == '\'')) escaped = "\\&" + escaped;
    // The text has to stay on one line: after .TP the first line is the tag, and a later line
    // starting with a dot would be a request.
    return Replace(escaped, "\n", " ");
}

std::string RoffName(const std::string& name) {
    // A plain '-' may be set as a typographic hyphen, which cannot be copied into a shell. Roff()
    // has to run first, or it would turn the backslash of "\-" into "\e".
    return Replace(Roff(name), "-", "\\-");
}

// An option -o, --out with a required FILE is shown as "-o, --out FILE", and with an optional one
// as "-o, --out[=FILE]". Names are bold and the value is italic.
std::string OptionUsage(const OptionInfo& o) {
    std::vector<std::string> names;
    for (const std::string& name : o.names)
        names.push_back("\\fB" + RoffName(name) + "\\fR");
    std::string usage = Join(names, ", ");
    if (o.value == Value::Required) usage += " \\fI" + Roff(ValueName(o)) + "\\fR";
    if (o.value == Value::Optional) usage += "[=\\fI" + Roff(ValueName(o)) + "\\fR]";
    return usage;
}

// A synopsis as the definition writes it ("N|N,M,...|--all|--port PORT,... FILE.hex"):
// options in bold, what the user puts in in italics.
std::string RoffSynopsis(const std::string& synopsis) {
    std::string roff, word;
    // Ends the current word and adds it in its font. Two separators in a row, as in "] [", leave
    // the word empty, and no empty font change is written.
    const auto flush = [&] {
        if (word.empty()) return;
        roff +=
            word.front() == '-' ? "\\fB" + RoffName(word) + "\\fR" : "\\fI" + Roff(word) + "\\fR";
        word.clear();
    };
    for (char c : synopsis) {
        // Separators are copied in the normal font. A comma is not among them, so "N,M,..." stays
        // one italic word, while "N|--all" gives an italic N, a plain bar and a bold --all.
        if (c == ' ' || c == '|' || c == '[' || c == ']') {
            flush();
            roff += c;
        } else {
            word += c;
        }
    }
    // The last word has no separator after it, so it would be lost without this call.
    flush();
    return roff;
}

// What follows the command's name in its usage: the definition's synopsis, or the
// arguments and options.
std::string CommandUsage(const CommandInfo& c) {
    if (!c.synopsis.empty()) return RoffSynopsis(c.synopsis);
    std::vector<std::string> words;
    // Brackets mark an argument that may be left out. They stay outside the italics, as in a
    // written synopsis.
    for (const PositionalInfo& p : c.positionals)
        words.push_back(p.required ? "\\fI" + Roff(p.name) + "\\fR"
                                   : "[\\fI" + Roff(p.name) + "\\fR]");
    for (const OptionInfo& o : c.options)
        if (!o.informational) words.push_back("[" + OptionUsage(o) + "]");
    return Join(words, " ");
}

void WriteMan(const Model& model, std::ostream& out) {
    // One line per command, in place of the help's one usage line.
    out << "[SYNOPSIS]\n";
    for (size_t i = 0; i < model.commands.size(); ++i) {
        const CommandInfo& c = model.commands[i];
        // Without the break roff would fill the usage lines into one paragraph. It goes between
        // commands, so there is none before the first.
        if (i > 0) out << ".br\n";
        out << "\\fB" << RoffName(PROGRAM_NAME) << "\\fR [\\fIOPTIONS\\fR] \\fB" << RoffName(c.name)
            << "\\fR";
        const std::string usage = CommandUsage(c);
        if (!usage.empty()) out << " " << usage;
        out << "\n";
    }

    out << "\n[COMMANDS]\n";
    if (model.globalAfterCommand) out << "The options above may follow the command as well.\n";
    for (const CommandInfo& c : model.commands) {
        std::string usage = "\\fB" + RoffName(c.name) + "\\fR";
        const std::string arguments = CommandUsage(c);
        if (!arguments.empty()) usage += " " + arguments;
        // Filtered before anything is written, so a command that has only --help counts as one
        // without options and gets no indented block.
        std::vector<const OptionInfo*> options;
        for (const OptionInfo& o : c.options)
            if (!o.informational) options.push_back(&o);
        out << ".TP\n" << usage << "\n" << Roff(c.description) << "\n";
        // Must come before ".RS", which opens an indented block that the ".RE" below has to close;
        // skipping in between would indent every later command.
        if (c.positionals.empty() && options.empty()) continue;
        out << ".RS\n";
        for (const PositionalInfo& p : c.positionals)
            out << ".TP\n\\fI" << Roff(p.name) << "\\fR\n" << Roff(p.description) << "\n";
        for (const OptionInfo* o : options)
            out << ".TP\n" << OptionUsage(*o) << "\n" << Roff(o->description) << "\n";
        out << ".RE\n";
    }
    out << "\n[EXIT STATUS]\n";
    // The meanings come from the table that the definition provides, so a new exit status is
    // documented by adding it there.
    for (const ExitStatusMeaning& e : EXIT_STATUS_MEANINGS)
        out << ".TP\n" << e.status << "\n" << Roff(e.meaning) << "\n";
}

}  // namespace

int main(int argc, char** argv) {
    // Any other number of arguments leaves this empty, which matches no format and leads to the
    // usage message and status 2.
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
    // Output may still be in the buffer, and an earlier write may have failed. Flushing and then
    // testing the stream turns a full disk into status 1, so the caller can notice a cut-off file.
    return std::cout.flush() ? 0 : 1;
}
