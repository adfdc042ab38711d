// `ringvane help`, and what the build makes from the command table: the bash completion script
// and the manual page's command sections (help2man adds them to what --help prints).
#include "Command.h"

#include "SettingsSchema.h"
#include "foundation/CommandLine.h"

#include <QFile>
#include <QSaveFile>
#include <QSet>

namespace {

const CommandSpec *find(const QString &path)
{
    for (const CommandSpec *c : commandTable())
        if (c->path == path)
            return c;
    return nullptr;
}

int help(Invocation &run)
{
    const QString path = run.args.join(QLatin1Char(' '));
    const CommandSpec *command = path.isEmpty() ? nullptr : find(path);
    if (!path.isEmpty() && (!command || command->hidden))
        return run.usageError(QStringLiteral("no command '%1'").arg(path));
    run.io.out << helpText(command);
    return kExitOk;
}

bool writeWhole(Invocation &run, const QString &text)
{
    QSaveFile file(run.args[0]);
    if (file.open(QIODevice::WriteOnly) && file.write(text.toUtf8()) >= 0 && file.commit())
        return true;
    run.io.err << "ringvane: cannot write " << run.args[0] << '\n';
    return false;
}

QString completionKind(Completion completion, const QStringList &words)
{
    switch (completion) {
    case Completion::File: return QStringLiteral("file");
    case Completion::Directory: return QStringLiteral("dir");
    case Completion::SettingKey: return QStringLiteral("key");
    case Completion::SettingValue: return QStringLiteral("choice");
    case Completion::Words: return QStringLiteral("words:") + words.join(QLatin1Char(','));
    case Completion::Nothing: break;
    }
    return QStringLiteral("none");
}

QString quoted(const QString &text)
{
    QString out = text;
    out.replace(QLatin1Char('\''), QLatin1String("'\\''"));
    return QLatin1Char('\'') + out + QLatin1Char('\'');
}

QString completionScript()
{
    QMap<QString, QStringList> children; // path -> next words
    QMap<QString, QStringList> options;  // path -> option forms
    QMap<QString, QString> arguments;    // leaf path -> kinds by position ("*" marks a repeat)
    QMap<QString, QString> values;       // value option -> kind
    QStringList globalForms;
    for (const OptionSpec &o : globalOptions()) {
        for (const QString &n : o.option.names)
            globalForms << (n.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + n;
        if (!o.option.valueName.isEmpty())
            values.insert(QStringLiteral("--") + o.option.names.last(), completionKind(o.completion, o.words));
    }
    for (const CommandSpec *c : commandTable()) {
        if (c->hidden)
            continue;
        const QString parent = c->path.contains(QLatin1Char(' ')) ? c->path.section(QLatin1Char(' '), 0, -2) : QString();
        children[parent] << c->path.section(QLatin1Char(' '), -1);
        QStringList forms = globalForms;
        for (const OptionSpec &o : c->options) {
            forms << QStringLiteral("--") + o.option.names.last();
            if (!o.option.valueName.isEmpty())
                values.insert(QStringLiteral("--") + o.option.names.last(), completionKind(o.completion, o.words));
        }
        options.insert(c->path, forms);
        if (!c->isGroup()) {
            QStringList kinds;
            for (const ArgumentSpec &a : c->arguments)
                kinds << completionKind(a.completion, a.words) + (a.repeated ? QStringLiteral("*") : QString());
            if (c->path == QLatin1String("help"))
                kinds = {QStringLiteral("command*")};
            arguments.insert(c->path, kinds.join(QLatin1Char(' ')));
        }
    }
    options.insert(QString(), globalForms);
    // Bash keys cannot be empty: "_" stands for the tool itself.
    for (auto *map : {&children, &options})
        if (map->contains(QString()))
            map->insert(QStringLiteral("_"), map->take(QString()));
    QStringList keys;
    // The values a key takes, by key (the value after `settings set KEY`): booleans, mode names.
    QMap<QString, QString> choices;
    for (const settings::Key &k : settings::keys()) {
        keys << QLatin1String(k.name);
        QStringList words;
        if (k.type == settings::KeyType::Boolean)
            words = {QStringLiteral("true"), QStringLiteral("false")};
        if (k.check == settings::Check::DialMode || k.check == settings::Check::AutoMode || k.check == settings::Check::BackupMode) {
            for (const settings::ModeName &m : settings::modeNames())
                words << QLatin1String(m.key);
            if (k.check != settings::Check::DialMode)
                words << QStringLiteral("none");
        }
        if (!words.isEmpty())
            choices.insert(QLatin1String(k.name), words.join(QLatin1Char(' ')));
    }

    QString s;
    s += QStringLiteral("# bash completion for ringvane, made from its command table by 'ringvane __completion'.\n");
    s += QStringLiteral("# Do not edit; rebuild instead.\n\n");
    auto table = [&](const char *name, const QMap<QString, QString> &map) {
        s += QStringLiteral("declare -gA %1=(\n").arg(QLatin1String(name));
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            s += QStringLiteral("  [%1]=%2\n").arg(quoted(it.key()), quoted(it.value()));
        s += QStringLiteral(")\n");
    };
    QMap<QString, QString> childWords, optionWords;
    for (auto it = children.cbegin(); it != children.cend(); ++it)
        childWords.insert(it.key(), it.value().join(QLatin1Char(' ')));
    for (auto it = options.cbegin(); it != options.cend(); ++it)
        optionWords.insert(it.key(), it.value().join(QLatin1Char(' ')));
    table("_ringvane_children", childWords);
    table("_ringvane_options", optionWords);
    table("_ringvane_arguments", arguments);
    table("_ringvane_values", values);
    table("_ringvane_choices", choices);
    s += QStringLiteral("_ringvane_keys=%1\n\n").arg(quoted(keys.join(QLatin1Char(' '))));
    s += QStringLiteral(R"(_ringvane_offer()
{
    local kind=$1 cur=$2
    case $kind in
        file) COMPREPLY=($(compgen -f -- "$cur")) ;;
        dir) COMPREPLY=($(compgen -d -- "$cur")) ;;
        key) COMPREPLY=($(compgen -W "$_ringvane_keys" -- "$cur")) ;;
        choice) COMPREPLY=($(compgen -W "${_ringvane_choices[${COMP_WORDS[COMP_CWORD-1]}]}" -- "$cur")) ;;
        words:*) local words=${kind#words:}; COMPREPLY=($(compgen -W "${words//,/ }" -- "$cur")) ;;
        *) COMPREPLY=() ;;
    esac
}

_ringvane()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}
    local path="" word i skip=0 argn=0 helpPath=""
    for ((i = 1; i < COMP_CWORD; i++)); do
        word=${COMP_WORDS[i]}
        if ((skip)); then skip=0; continue; fi
        if [[ -n ${_ringvane_values[$word]+x} ]]; then skip=1; continue; fi
        [[ $word == -* ]] && continue
        local next=${path:+$path }$word
        if [[ $path == help ]]; then helpPath=${helpPath:+$helpPath }$word; argn=$((argn + 1)); continue; fi
        if [[ -n ${_ringvane_options[$next]+x} && -z ${_ringvane_arguments[${path:-_}]+x} ]]; then
            path=$next
        else
            argn=$((argn + 1))
        fi
    done
    if [[ -n ${_ringvane_values[$prev]+x} ]]; then
        _ringvane_offer "${_ringvane_values[$prev]}" "$cur"
        return
    fi
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "${_ringvane_options[${path:-_}]}" -- "$cur"))
        return
    fi
    if [[ $path == help ]]; then
        COMPREPLY=($(compgen -W "${_ringvane_children[${helpPath:-_}]}" -- "$cur"))
        return
    fi
    if [[ -z ${_ringvane_arguments[${path:-_}]+x} ]]; then
        COMPREPLY=($(compgen -W "${_ringvane_children[${path:-_}]}" -- "$cur"))
        return
    fi
    local kinds=(${_ringvane_arguments[$path]}) kind=""
    if ((argn < ${#kinds[@]})); then
        kind=${kinds[argn]}
    elif ((${#kinds[@]})) && [[ ${kinds[-1]} == *'*' ]]; then
        kind=${kinds[-1]}
    fi
    _ringvane_offer "${kind%'*'}" "$cur"
}
complete -F _ringvane ringvane
)");
    return s;
}

QString roff(QString text)
{
    text.replace(QLatin1Char('\\'), QLatin1String("\\e"));
    text.replace(QLatin1Char('-'), QLatin1String("\\-"));
    QStringList lines = text.split(QLatin1Char('\n'));
    for (QString &l : lines)
        if (l.startsWith(QLatin1Char('.')) || l.startsWith(QLatin1Char('\'')))
            l.prepend(QLatin1String("\\&"));
    return lines.join(QLatin1Char('\n'));
}

// Sections for help2man --include: every command with its options, then the environment,
// files and exit status.
QString manSections()
{
    QString s = QStringLiteral("[SYNOPSIS]\n\\fBringvane\\fR [\\fB\\-\\-root\\fR \\fIDIR\\fR] \\fICOMMAND\\fR [\\fIARGS\\fR...]\n");
    s += QStringLiteral("[=DESCRIPTION]\n") + roff(aboutText()) + QStringLiteral("\n.PP\n") + roff(deviceText()) + QLatin1Char('\n');
    s += QStringLiteral("[=OPTIONS]\n");
    for (const OptionSpec &o : globalOptions())
        s += QStringLiteral(".TP\n\\fB%1\\fR\n%2\n").arg(roff(o.option.synopsis()), roff(o.option.description));
    s += QStringLiteral(".PP\nEvery command takes these, before or after its name; 'ringvane COMMAND \\-\\-help' shows its own.\n");
    s += QStringLiteral("[COMMANDS]\n");
    for (const CommandSpec *c : commandTable()) {
        if (c->hidden || c->isGroup())
            continue;
        s += QStringLiteral(".TP\n\\fBringvane %1\\fR").arg(roff(c->path));
        const QString rest = c->synopsis().mid(c->path.size()).trimmed();
        if (!rest.isEmpty())
            s += QLatin1Char(' ') + roff(rest);
        s += QLatin1Char('\n') + roff(c->summary) + QLatin1Char('\n');
        if (!c->description.isEmpty())
            s += QStringLiteral(".br\n") + roff(c->description).replace(QLatin1String("\n\n"), QLatin1String("\n.br\n")) + QLatin1Char('\n');
        for (const OptionSpec &o : c->options)
            s += QStringLiteral(".br\n\\fB%1\\fR \\(em %2\n").arg(roff(o.option.synopsis()), roff(o.option.description));
    }
    s += QStringLiteral("[DIAL MODES]\n.nf\n") + roff(settings::modeLegend()) + QStringLiteral(".fi\n");
    s += QStringLiteral(
        "[ENVIRONMENT]\n"
        ".TP\n.B RINGVANE_ROOT\nThe device root when \\-\\-root is not given.\n"
        ".TP\n.B XDG_DATA_HOME\nThe default device root is $XDG_DATA_HOME/ringvane/device (else ~/.local/share/ringvane/device).\n"
        ".TP\n.B RINGVANE_GV_BASE_URL, RINGVANE_GV_CA_FILE\nThe web service and its CA, instead of the state file's.\n"
        ".TP\n.B DBUS_SESSION_BUS_ADDRESS\nThe bus, only when the device root has no state file.\n"
        "[FILES]\n"
        ".TP\n.I ROOT/var/run/ringvane/device.json\nThe running device's state: bus, programs, web service.\n"
        ".TP\n.I ROOT/var/log/ringvane/*.log\nThe logs of the device's programs.\n"
        ".TP\n.I ROOT/var/mobile/Library/Preferences/com.fernhollow.Ringvane.plist\nThe phone's settings.\n"
        ".TP\n.I ROOT/var/mobile/Library/Preferences/com.fernhollow.RingvanePro.rules.plist\nThe dial rules.\n"
        ".TP\n.I ROOT/var/mobile/Library/Preferences/com.fernhollow.Chirpline.auto\\-rules.plist\nThe auto\\-dial recipients.\n"
        ".TP\n.I ROOT/var/mobile/Library/AddressBook/contacts.vcf\nThe phone's contacts (vCard), which Lanternbook's contact picker shows.\n"
        "[EXIT STATUS]\n"
        "0 success; 1 the service, the network or the device said no; 2 bad usage or input.\n");
    return s;
}

const CommandRegistrar helpCommand(CommandSpec{QStringLiteral("help"), QStringLiteral("help for the tool or for one command"),
                                               QString(), {}, {{QStringLiteral("COMMAND"), true, true}}, help});

const CommandRegistrar completionCommand(CommandSpec{
    QStringLiteral("__completion"), QStringLiteral("write the bash completion script"), QString(), {},
    {{QStringLiteral("FILE")}}, [](Invocation &run) { return writeWhole(run, completionScript()) ? kExitOk : kExitUsage; },
    true});

const CommandRegistrar manCommand(CommandSpec{
    QStringLiteral("__man-sections"), QStringLiteral("write the manual's command sections for help2man"), QString(), {},
    {{QStringLiteral("FILE")}}, [](Invocation &run) { return writeWhole(run, manSections()) ? kExitOk : kExitUsage; }, true});

} // namespace
