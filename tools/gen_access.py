#!/usr/bin/env python3
"""Build-time generator: resolves the permission manifests and capabilities into
the access table that every page command call is checked against.

    gen_access.py OUT --app APP_MANIFEST --shell SHELL_MANIFEST... --capability CAPABILITY...

The application's manifest is referred to by bare identifiers ("allow-zorva-open");
each shell manifest is keyed by its file name without ".json" and referred to as
"<key>:<identifier>" ("window:allow-start-dragging", "core:default"). Capabilities
are resolved in the order given on the command line, which is the order of the
entries under each command key.

The output is a C++ source holding the manifests in compact form (descriptions
dropped, keys sorted) and every resolved entry with its patterns as text; the
shell compiles those patterns once, when it builds the table at start-up.
Any fault in the configuration stops the build with a message naming the file.
"""
import argparse
import json
import pathlib
import re
import sys

# The application's manifest key: shell manifests are keyed by plain module
# names, so this one can never collide with them.
APP_KEY = "__app__"

IDENTIFIER = re.compile(r"^[a-z0-9]+(-[a-z0-9]+)*$")
COMMAND = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*$")


class ConfigError(Exception):
    pass


def fail(path, message):
    raise ConfigError(f"{path}: {message}")


def load_json(path):
    def no_duplicates(pairs):
        seen = {}
        for key, value in pairs:
            if key in seen:
                fail(path, f'the key "{key}" appears twice in one object')
            seen[key] = value
        return seen

    try:
        return json.loads(pathlib.Path(path).read_text(encoding="utf-8"),
                          object_pairs_hook=no_duplicates)
    except OSError as err:
        fail(path, f"cannot be read: {err.strerror}")
    except json.JSONDecodeError as err:
        fail(path, f"is not valid JSON: {err}")


def check_fields(path, what, obj, required, optional):
    if not isinstance(obj, dict):
        fail(path, f"{what} must be a JSON object")
    for key in required:
        if key not in obj:
            fail(path, f'{what} lacks the field "{key}"')
    for key in obj:
        if key not in required and key not in optional:
            fail(path, f'{what} has an unknown field "{key}"')


def text_list(path, what, value, pattern=None, allow_empty=True):
    if not isinstance(value, list) or not all(isinstance(v, str) for v in value):
        fail(path, f"{what} must be a list of texts")
    if not allow_empty and not value:
        fail(path, f"{what} must not be empty")
    if pattern is not None:
        for v in value:
            if not pattern.match(v):
                fail(path, f'{what} holds the malformed name "{v}"')
    return value


# ------------------------------------------------------------------ manifests

def load_manifest(path, key):
    raw = load_json(path)
    check_fields(path, "the manifest", raw, ["permissions"], ["default_set", "sets"])

    permissions = {}
    if not isinstance(raw["permissions"], list):
        fail(path, '"permissions" must be a list')
    for entry in raw["permissions"]:
        check_fields(path, "a permission", entry, ["identifier", "commands"],
                     ["description", "scope", "platforms", "version"])
        ident = entry["identifier"]
        if not isinstance(ident, str) or not IDENTIFIER.match(ident):
            fail(path, f"the permission identifier {json.dumps(ident)} is malformed")
        if ident == "default":
            fail(path, 'a permission may not be called "default": that name is the default set\'s')
        if ident in permissions:
            fail(path, f'the permission identifier "{ident}" is used twice')
        what = f'permission "{ident}"'
        commands = entry["commands"]
        check_fields(path, f"the commands of {what}", commands, [], ["allow", "deny"])
        perm = {
            "identifier": ident,
            "commands_allow": text_list(path, f"the allowed commands of {what}",
                                        commands.get("allow", []), COMMAND),
            "commands_deny": text_list(path, f"the denied commands of {what}",
                                       commands.get("deny", []), COMMAND),
        }
        if not perm["commands_allow"] and not perm["commands_deny"] and "scope" not in entry:
            fail(path, f"{what} names no command and no scope")
        if "scope" in entry:
            scope = entry["scope"]
            check_fields(path, f"the scope of {what}", scope, [], ["allow", "deny"])
            for side in ("allow", "deny"):
                if side in scope:
                    if not isinstance(scope[side], list):
                        fail(path, f"the scope {side} list of {what} must be a list")
                    perm["scope_" + side] = scope[side]
        if "platforms" in entry:
            perm["platforms"] = text_list(path, f"the platforms of {what}", entry["platforms"])
        if "version" in entry:
            version = entry["version"]
            if not isinstance(version, int) or isinstance(version, bool) or version < 1:
                fail(path, f"the version of {what} must be a positive integer")
            perm["version"] = version
        permissions[ident] = perm

    def load_set(entry, what):
        refs = text_list(path, f"the permissions of {what}", entry["permissions"], allow_empty=False)
        return {"description": "", "permissions": refs}

    sets = {}
    for entry in raw.get("sets", []):
        check_fields(path, "a permission set", entry, ["identifier", "permissions"], ["description"])
        ident = entry["identifier"]
        if not isinstance(ident, str) or not IDENTIFIER.match(ident):
            fail(path, f"the permission set identifier {json.dumps(ident)} is malformed")
        if ident == "default":
            fail(path, 'the default set belongs under "default_set", not among the sets')
        if ident in sets or ident in permissions:
            fail(path, f'the identifier "{ident}" is used twice')
        sets[ident] = dict(identifier=ident, **load_set(entry, f'permission set "{ident}"'))

    default_set = None
    if raw.get("default_set") is not None:
        check_fields(path, "the default set", raw["default_set"], ["permissions"], ["description"])
        default_set = dict(identifier="default", **load_set(raw["default_set"], "the default set"))

    return {"key": key, "path": path, "permissions": permissions, "sets": sets,
            "default_set": default_set}


def compact_manifest(manifest):
    return {
        "default_set": manifest["default_set"],
        "global_scope_schema": None,
        "permission_sets": manifest["sets"],
        "permissions": manifest["permissions"],
    }


# ------------------------------------------------------------------ references

def resolve_reference(manifests, home_key, ref, where):
    """One reference -> ("permission", manifest key, permission) or ("set", manifest key, set)."""
    if ":" in ref:
        key, _, ident = ref.partition(":")
        if key == APP_KEY or key not in manifests:
            raise ConfigError(f'{where}: the reference "{ref}" names no known manifest "{key}"')
    else:
        key, ident = home_key, ref
    manifest = manifests[key]
    if ident == "default":
        if manifest["default_set"] is None:
            raise ConfigError(f'{where}: the reference "{ref}" names a default set that '
                              f'manifest "{key}" does not have')
        return "set", key, manifest["default_set"]
    if ident in manifest["sets"]:
        return "set", key, manifest["sets"][ident]
    if ident in manifest["permissions"]:
        return "permission", key, manifest["permissions"][ident]
    raise ConfigError(f'{where}: the reference "{ref}" names no permission or set of manifest "{key}"')


def expand(manifests, home_key, ref, where, trail=()):
    """The permissions a reference stands for, sets expanded recursively, in order.

    Repeats are kept: a command granted twice by one capability gets two entries."""
    kind, key, item = resolve_reference(manifests, home_key, ref, where)
    if kind == "permission":
        return [(key, item)]
    node = (key, item["identifier"])
    if node in trail:
        chain = " -> ".join(f"{k}:{i}" for k, i in trail + (node,))
        raise ConfigError(f"{where}: permission sets refer to each other in a cycle: {chain}")
    out = []
    set_where = f'{manifests[key]["path"]} (set "{item["identifier"]}")'
    for inner in item["permissions"]:
        out.extend(expand(manifests, key, inner, set_where, trail + (node,)))
    return out


# ------------------------------------------------------------------ patterns

def check_window_pattern(path, pattern):
    if not isinstance(pattern, str) or not pattern or any(c.isspace() or ord(c) < 32 for c in pattern):
        fail(path, f"the label pattern {json.dumps(pattern)} must be non-empty text "
                   "without spaces or control characters")


def ipv4_problem(host):
    """Why a host that URL parsers read as an IPv4 address is not one, or None.

    A host whose last label is a number is an IPv4 address to a URL parser,
    with decimal, octal ("0" first) and hexadecimal ("0x" first) parts."""
    labels = host.split(".")
    if labels[-1] == "" and len(labels) > 1:
        labels = labels[:-1]

    def number(label):
        try:
            if label[:2].lower() == "0x":
                return int(label[2:] or "0", 16)
            if len(label) > 1 and label[0] == "0":
                return int(label[1:], 8)
            return int(label, 10) if label.isdigit() else None
        except ValueError:
            return None

    if number(labels[-1]) is None:
        return None
    if len(labels) > 4:
        return "too many parts for an IPv4 address"
    values = [number(label) for label in labels]
    if any(v is None for v in values):
        return "an IPv4 address with a part that is not a number"
    if any(v > 255 for v in values[:-1]) or values[-1] >= 256 ** (5 - len(values)):
        return "an IPv4 address with a part out of range"
    return None


def check_url_pattern(path, pattern):
    """The rules the shell's URL-pattern compiler applies, checked here so that a
    bad pattern stops the build instead of the program's start."""
    what = f"the URL pattern {json.dumps(pattern)}"
    if not isinstance(pattern, str) or "://" not in pattern:
        fail(path, f'{what} does not start with a scheme followed by "://"')
    scheme, _, rest = pattern.partition("://")
    if scheme != "*" and not SCHEME.match(scheme):
        fail(path, f'{what} has an invalid scheme "{scheme}"')
    cut = min([i for i in (rest.find(c) for c in "/?#") if i >= 0], default=len(rest))
    authority, rest = rest[:cut], rest[cut:]
    if "@" in authority:
        fail(path, f"{what} holds a user name or password")
    if authority.startswith("["):
        close = authority.find("]")
        if close < 0:
            fail(path, f'{what} has an unclosed "[" in its host')
        host, port = authority[:close + 1], authority[close + 1:]
        if port and not port.startswith(":"):
            fail(path, f"{what} has text after its host")
        port = port[1:] if port else None
    else:
        host, sep, port = authority.partition(":")
        port = port if sep else None
    if not host:
        fail(path, f"{what} has no host")
    if any(c.isspace() or ord(c) < 32 or c in "<>\\^|%" for c in host):
        fail(path, f"{what} has an invalid character in its host")
    if host != "*" and not host.startswith("[") and scheme.lower() in ("*", "http", "https", "ws", "wss", "ftp"):
        problem = ipv4_problem(host)
        if problem:
            fail(path, f"{what} has {problem} as its host")
    if port not in (None, "", "*"):
        if not port.isdigit() or not port.isascii() or int(port) > 65535:
            fail(path, f"{what} has an invalid port")
    fragment = query = None
    if "#" in rest:
        rest, _, fragment = rest.partition("#")
    if "?" in rest:
        rest, _, query = rest.partition("?")
    components = [host, port or "", rest if rest not in ("/", "/*") else "", query or "", fragment or ""]
    if any("*" in c and c != "*" for c in components):
        fail(path, f'{what} uses "*" inside a component; it may only stand for a whole one')


# ------------------------------------------------------------------ capabilities

def load_capability(path, manifests):
    raw = load_json(path)
    check_fields(path, "the capability", raw, ["identifier", "windows", "local", "permissions"],
                 ["description", "webviews", "remote_urls"])
    ident = raw["identifier"]
    if not isinstance(ident, str) or not IDENTIFIER.match(ident):
        fail(path, f"the capability identifier {json.dumps(ident)} is malformed")
    windows = text_list(path, '"windows"', raw["windows"], allow_empty=False)
    webviews = text_list(path, '"webviews"', raw.get("webviews", []))
    for pattern in windows + webviews:
        check_window_pattern(path, pattern)
    if not isinstance(raw["local"], bool):
        fail(path, '"local" must be true or false')
    remote_urls = text_list(path, '"remote_urls"', raw.get("remote_urls", []))
    for pattern in remote_urls:
        check_url_pattern(path, pattern)
    if not raw["local"] and not remote_urls:
        fail(path, "the capability is for no page: it is not local and names no remote URL")
    refs = text_list(path, '"permissions"', raw["permissions"], allow_empty=False)

    granted = []
    for ref in refs:
        for key, perm in expand(manifests, APP_KEY, ref, path):
            name = perm["identifier"] if key == APP_KEY else f'{key}:{perm["identifier"]}'
            if perm["commands_deny"]:
                fail(path, f'"{ref}" grants the deny permission "{name}"; '
                           "capabilities grant allow permissions only")
            if "scope_allow" in perm or "scope_deny" in perm:
                fail(path, f'"{ref}" grants "{name}", which carries a scope; '
                           "the access table resolves no scopes")
            granted.append((key, perm))
    return {"identifier": ident, "windows": windows, "webviews": webviews, "local": raw["local"],
            "remote_urls": remote_urls, "granted": granted}


def resolve(capabilities):
    """command key -> entries, in capability order: local first, then one per remote URL."""
    allowed = {}
    for cap in capabilities:
        for key, perm in cap["granted"]:
            for command in perm["commands_allow"]:
                command_key = command if key == APP_KEY else f"{key}:{command}"
                origins = ([None] if cap["local"] else []) + list(cap["remote_urls"])
                for remote in origins:
                    allowed.setdefault(command_key, []).append(
                        {"remote": remote, "windows": cap["windows"], "webviews": cap["webviews"]})
    return allowed


# ------------------------------------------------------------------ output

def cpp_string(text):
    # A raw string literal keeps the JSON readable; the delimiter never occurs in config text.
    if ')zorva"' in text:
        raise ConfigError('a configuration text holds the raw-string delimiter )zorva"')
    return 'R"zorva(' + text + ')zorva"'


def cpp_literal(text):
    """A short text (key, pattern) as an ordinary string literal."""
    if any(ord(c) < 32 or ord(c) == 127 for c in text):
        raise ConfigError(f"the text {json.dumps(text)} holds a control character")
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def cpp_entries(table):
    lines = []
    for key in sorted(table):
        for entry in table[key]:
            remote = "std::nullopt" if entry["remote"] is None else cpp_literal(entry["remote"])
            windows = ", ".join(cpp_literal(w) for w in entry["windows"])
            webviews = ", ".join(cpp_literal(w) for w in entry["webviews"])
            lines.append(f"    {{{cpp_literal(key)}, {remote}, {{{windows}}}, {{{webviews}}}}},")
    return "\n".join(lines)


def render(manifests, allowed, denied):
    compact = {key: compact_manifest(m) for key, m in manifests.items()}
    manifests_json = json.dumps(compact, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    return f"""// Generated by tools/gen_access.py from config/permissions and config/capabilities.
// Do not edit.
#include <optional>
#include <string_view>
#include <vector>

#include "main/app_context.hpp"
#include "shell/access.hpp"

namespace zorva {{
namespace {{

using shell::AccessEntrySource;

const std::string_view kManifestsJson = {cpp_string(manifests_json)};

const std::vector<AccessEntrySource> kAllowed = {{
{cpp_entries(allowed)}
}};

const std::vector<AccessEntrySource> kDenied = {{
{cpp_entries(denied)}
}};

}}  // namespace

shell::AccessTable app_access_table() {{
  return shell::build_access_table(shell::AccessTableSource{{kManifestsJson, kAllowed, kDenied}});
}}

}}  // namespace zorva
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("out")
    parser.add_argument("--app", required=True, help="the application's permission manifest")
    parser.add_argument("--shell", nargs="+", default=[], help="the shell's permission manifests")
    parser.add_argument("--capability", nargs="+", required=True,
                        help="capabilities, in resolution order")
    args = parser.parse_args()

    try:
        manifests = {APP_KEY: load_manifest(args.app, APP_KEY)}
        for path in args.shell:
            key = pathlib.Path(path).name.removesuffix(".json")
            if not re.match(r"^[a-z][a-z0-9-]*$", key):
                fail(path, f'the manifest key "{key}" taken from the file name is malformed')
            if key in manifests:
                fail(path, f'a second manifest with the key "{key}"')
            manifests[key] = load_manifest(path, key)
        # Every set reference must resolve, granted or not.
        for m in manifests.values():
            for s in ([m["default_set"]] if m["default_set"] else []) + list(m["sets"].values()):
                expand(manifests, m["key"], s["identifier"], f'{m["path"]} (set "{s["identifier"]}")')
        capabilities = []
        for path in args.capability:
            cap = load_capability(path, manifests)
            if any(c["identifier"] == cap["identifier"] for c in capabilities):
                fail(path, f'the capability identifier "{cap["identifier"]}" is used twice')
            capabilities.append(cap)
        allowed = resolve(capabilities)
        # Capabilities grant allow permissions only, so nothing is ever denied.
        denied = {}
        text = render(manifests, allowed, denied)
    except ConfigError as err:
        print(f"gen_access: {err}", file=sys.stderr)
        sys.exit(1)

    out_path = pathlib.Path(args.out)
    tmp = out_path.with_suffix(".tmp")
    tmp.write_text(text, encoding="utf-8")
    tmp.replace(out_path)


if __name__ == "__main__":
    main()
