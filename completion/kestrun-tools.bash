# Bash completion for the kestrun-tools interactive programs.
#
# Load by hand with `source` (it registers all ten programs), or let
# bash-completion load it on demand: it is installed under each program's name.
#
# What can be completed is asked of the programs themselves (app-list-installed,
# app-list), so a completion always agrees with the launch library. The
# programs are taken from the directory of the command being completed when it
# is typed with a path (./build/bin/app-info), else from PATH, where the
# installed ones stand side by side. A completion never prints anything: the
# programs' errors go to /dev/null, and the only wait is the records lock that
# app-list gives up on after 3 seconds. Plain `complete -F`, no helpers of the
# bash-completion package.

# Prints each line of the output of program (run beside command, see above)
# once, in order.
_kestrun_tools_ask()
{
    local command=$1 program=$2 dir line
    if [[ $command == */* ]]; then
        dir=${command%/*}
        [[ $dir == "~/"* ]] && dir=$HOME/${dir#"~/"}
        program=$dir/$program
    fi
    local -A seen=()
    while IFS= read -r line; do
        [[ -n $line && -z ${seen[$line]+set} ]] || continue
        seen[$line]=1
        printf '%s\n' "$line"
    done < <("$program" </dev/null 2>/dev/null)
}

# The helper types, as the launch library finds them. No program prints them,
# so this follows the library's own rules: a type is a file
# velmor-kestrun/helpers/<type>.helper in a data directory, $XDG_DATA_HOME
# (~/.local/share when unset or empty) and then each of $XDG_DATA_DIRS
# (/usr/local/share:/usr/share when unset or empty), where relative entries are
# no data directories; the type passes the check an application id passes
# (not empty, at most 247 bytes, no leading '.', no '/' or control character,
# UTF-8); the file is a readable regular file whose [Helper] group has an Exec
# key. The key file's syntax is not checked further.
# It runs in a subshell of its own, so that byte-wise matching and its glob
# options leave the user's shell as it was.
_kestrun_tools_helper_types()
(
    export LC_ALL=C
    shopt -s nullglob
    shopt -u failglob dotglob nocaseglob extglob
    local -a dirs=("${XDG_DATA_HOME:-$HOME/.local/share}") system_dirs
    IFS=: read -r -a system_dirs <<<"${XDG_DATA_DIRS:-/usr/local/share/:/usr/share/}"
    dirs+=("${system_dirs[@]}")
    local text='[\x20-\x2e\x30-\x7e]|[\xc2-\xdf][\x80-\xbf]|\xe0[\xa0-\xbf][\x80-\xbf]'
    text+='|[\xe1-\xec\xee\xef][\x80-\xbf][\x80-\xbf]|\xed[\x80-\x9f][\x80-\xbf]'
    text+='|\xf0[\x90-\xbf][\x80-\xbf][\x80-\xbf]|[\xf1-\xf3][\x80-\xbf][\x80-\xbf][\x80-\xbf]'
    text+='|\xf4[\x80-\x8f][\x80-\xbf][\x80-\xbf]'
    local safe
    printf -v safe "^($text)+\$"
    local dir file type
    local -A seen=()
    for dir in "${dirs[@]}"; do
        [[ $dir == /* ]] || continue
        for file in "$dir"/velmor-kestrun/helpers/*.helper; do
            type=${file##*/}
            type=${type%.helper}
            [[ $type != .* && ${#type} -le 247 && $type =~ $safe ]] || continue
            [[ -z ${seen[$type]+set} && -f $file && -r $file ]] || continue
            _kestrun_tools_defines_helper "$file" || continue
            seen[$type]=1
            printf '%s\n' "$type"
        done
    done
)

# Whether the key file has an Exec key in its [Helper] group.
_kestrun_tools_defines_helper()
{
    local line group= key
    while IFS= read -r line || [[ -n $line ]]; do
        line=${line#"${line%%[![:space:]]*}"}
        case $line in
        '#'* | '') ;;
        '['*']'*) group=${line#[}; group=${group%%]*} ;;
        *=*)
            key=${line%%=*}
            key=${key%"${key##*[![:space:]]}"}
            [[ $group == Helper && $key == Exec ]] && return 0
            ;;
        esac
    done <"$1" 2>/dev/null
    return 1
}

# Sets COMPREPLY to the candidates (one a line on standard input) that the word
# begins with, each quoted as the shell reads it back.
_kestrun_tools_reply()
{
    local word=$1 candidate quoted
    COMPREPLY=()
    while IFS= read -r candidate; do
        printf -v quoted '%q' "$candidate"
        [[ $quoted == "$word"* ]] && COMPREPLY+=("$quoted")
    done
}

# Whether the typed word $2 is the candidate $1, quoted as the shell reads it.
_kestrun_tools_is()
{
    local quoted
    printf -v quoted '%q' "$1"
    [[ $quoted == "$2" ]]
}

# appid-discover PACKAGE [APP [VERSION]]: the parts of the installed packaged
# ids package_app_version (three non-empty parts, no '_' in any); the
# application names of the typed package, the versions of the typed pair.
_kestrun_tools_discover_parts()
{
    local command=$1 argument=$2 package=$3 app=$4 id
    local packaged='^([^_]+)_([^_]+)_([^_]+)$'
    local -A seen=()
    while IFS= read -r id; do
        [[ $id =~ $packaged ]] || continue
        local part=${BASH_REMATCH[argument]}
        if ((argument > 1)); then
            _kestrun_tools_is "${BASH_REMATCH[1]}" "$package" || continue
        fi
        if ((argument > 2)); then
            _kestrun_tools_is "${BASH_REMATCH[2]}" "$app" || continue
        fi
        [[ -z ${seen[$part]+set} ]] || continue
        seen[$part]=1
        printf '%s\n' "$part"
    done < <(_kestrun_tools_ask "$command" app-list-installed)
}

_kestrun_tools()
{
    local command=${1-${COMP_WORDS[0]}}
    local word=${2-${COMP_WORDS[COMP_CWORD]}}
    local argument=$COMP_CWORD
    COMPREPLY=()
    case ${command##*/}:$argument in
    app-info:1 | helper-start:2)
        _kestrun_tools_reply "$word" < <(_kestrun_tools_ask "$command" app-list-installed)
        ;;
    app-pid:1 | app-pids:1 | app-stop:1)
        _kestrun_tools_reply "$word" < <(_kestrun_tools_ask "$command" app-list)
        ;;
    helper-start:1 | helper-list:1)
        _kestrun_tools_reply "$word" < <(_kestrun_tools_helper_types)
        ;;
    appid-discover:[123])
        _kestrun_tools_reply "$word" < <(_kestrun_tools_discover_parts "$command" "$argument" \
            "${COMP_WORDS[1]}" "${COMP_WORDS[2]}")
        ;;
    esac
    return 0
}

# app-list, app-list-installed and app-usage read no argument: nothing to offer,
# not even file names.
complete -F _kestrun_tools app-info app-pid app-pids app-stop app-list app-list-installed \
    appid-discover helper-start helper-list app-usage
