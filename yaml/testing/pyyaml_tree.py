#!/usr/bin/python3
"""Reads YAML files with PyYAML (its pure-Python YAML 1.1 parser, resolver and
constructors) and prints each file's tree as one line of canonical JSON, in
the form of yaml/testing/canonical_tree.h:

  ["n"] null, ["b", bool], ["i", "digits"], ["f", "hex of the double"],
  ["s", text], ["x", "hex of the bytes"] (!!binary), ["l", [items]],
  ["m", [[key, value], ...]], ["t", tag, node] (a tag the tree keeps).

With --stated-rules first, plain scalars resolve by the YAML 1.1 rules the
project file is read by: y and n are booleans too, times (1:30) and dates
stay strings, floats need a dot (an exponent its sign, a leading dot may
have one), and "=" is a string. Only the first document of a file is read.

Mappings are read as their pairs, so that keys such as 1 and true stay
apart as they do in a YAML tree (a Python dictionary would merge them);
merge keys are applied by PyYAML's own code, and a later key replaces an
earlier equal one. A file that PyYAML cannot read prints ["error", message].
"""

import json
import re
import struct
import sys

import yaml

# Documents nest up to 1000 levels; PyYAML composes them recursively.
sys.setrecursionlimit(100000)


class Tagged:
    def __init__(self, tag, value):
        self.tag = tag
        self.value = value


class Pairs(list):
    pass


def canon(value):
    if value is None:
        return ["n"]
    if isinstance(value, bool):
        return ["b", value]
    if isinstance(value, int):
        return ["i", str(value)]
    if isinstance(value, float):
        return ["f", struct.pack(">d", value).hex() if value == value else "7ff8000000000000"]
    if isinstance(value, str):
        return ["s", value]
    if isinstance(value, bytes):
        return ["x", value.hex()]
    if isinstance(value, Tagged):
        return ["t", value.tag, canon(value.value)]
    if isinstance(value, Pairs):
        return ["m", [[canon(k), canon(v)] for k, v in value]]
    if isinstance(value, list):
        return ["l", [canon(item) for item in value]]
    raise TypeError(type(value))


class Loader(yaml.SafeLoader):
    pass


def construct_pairs(loader, node):
    loader.flatten_mapping(node)
    pairs = Pairs()
    where = {}
    for key_node, value_node in node.value:
        key = loader.construct_object(key_node, deep=True)
        value = loader.construct_object(value_node, deep=True)
        seen = json.dumps(canon(key))
        if seen in where:
            pairs[where[seen]] = (key, value)
        else:
            where[seen] = len(pairs)
            pairs.append((key, value))
    return pairs


def construct_untagged(loader, node):
    if isinstance(node, yaml.ScalarNode):
        return loader.construct_scalar(node)
    if isinstance(node, yaml.SequenceNode):
        return [loader.construct_object(child, deep=True) for child in node.value]
    return construct_pairs(loader, node)


def construct_tagged(loader, node):
    return Tagged(node.tag, construct_untagged(loader, node))


Loader.add_constructor("tag:yaml.org,2002:map", construct_pairs)
for kept in ("timestamp", "set", "omap", "pairs"):
    Loader.add_constructor("tag:yaml.org,2002:" + kept, construct_tagged)
Loader.add_multi_constructor("", lambda loader, suffix, node: construct_tagged(loader, node))


class StatedLoader(Loader):
    bool_values = dict(Loader.bool_values, y=True, n=False)


REPLACED = {"bool", "int", "float", "timestamp", "value"}
StatedLoader.yaml_implicit_resolvers = {
    first: [(tag, regexp) for tag, regexp in resolvers if tag.rsplit(":", 1)[-1] not in REPLACED]
    for first, resolvers in Loader.yaml_implicit_resolvers.items()
}
StatedLoader.add_implicit_resolver(
    "tag:yaml.org,2002:bool",
    re.compile(r"^(?:y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF)$"),
    list("yYnNtTfFoO"))
StatedLoader.add_implicit_resolver(
    "tag:yaml.org,2002:int",
    re.compile(r"^(?:[-+]?0b[0-1_]*[01][0-1_]*|[-+]?0[0-7_]+|[-+]?(?:0|[1-9][0-9_]*)|[-+]?0x[0-9a-fA-F_]*[0-9a-fA-F][0-9a-fA-F_]*)$"),
    list("-+0123456789"))
StatedLoader.add_implicit_resolver(
    "tag:yaml.org,2002:float",
    re.compile(r"^(?:[-+]?(?:[0-9][0-9_]*\.[0-9_]*|\.[0-9][0-9_]*)(?:[eE][-+][0-9]+)?"
               r"|[-+]?\.(?:inf|Inf|INF)|\.(?:nan|NaN|NAN))$"),
    list("-+0123456789."))


def main():
    names = sys.argv[1:]
    loader = Loader
    if names and names[0] == "--stated-rules":
        loader = StatedLoader
        names = names[1:]
    for name in names:
        try:
            with open(name, encoding="utf-8") as f:
                tree = next(yaml.load_all(f, Loader=loader), None)
            print(json.dumps(canon(tree)))
        except (yaml.YAMLError, UnicodeDecodeError, ValueError, RecursionError) as error:
            print(json.dumps(["error", str(error)]))


if __name__ == "__main__":
    main()
