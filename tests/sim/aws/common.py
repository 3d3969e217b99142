"""What the service modules share: the error a handler raises, XML writing, filters, paging."""

import fnmatch
import xml.sax.saxutils


class SimError(Exception):
    """An error answer: AWS code, message and HTTP status."""

    def __init__(self, code, message, status=400):
        super().__init__(message)
        self.code = code
        self.message = message
        self.status = status


def esc(text):
    return xml.sax.saxutils.escape(str(text), {'"': "&quot;"})


def to_xml(name, value):
    """XML of a value: dict -> child elements, list -> <item> children, bool -> true/false,
    None -> left out."""
    if value is None:
        return ""
    if isinstance(value, bool):
        return "<%s>%s</%s>" % (name, "true" if value else "false", name)
    if isinstance(value, dict):
        return "<%s>%s</%s>" % (name, "".join(to_xml(k, v) for k, v in value.items()), name)
    if isinstance(value, list):
        return "<%s>%s</%s>" % (name, "".join(to_xml("item", v) for v in value), name)
    return "<%s>%s</%s>" % (name, esc(value), name)


def tag_set(tags):
    return [{"key": k, "value": v} for k, v in tags.items()]


def matches(values, wanted):
    """EC2 filter values match with * and ? wildcards; any value of the resource, any wanted."""
    for v in values:
        for w in wanted:
            if v == w or (("*" in w or "?" in w) and fnmatch.fnmatchcase(v, w)):
                return True
    return False


def numbered(params, prefix):
    """Values of prefix.1, prefix.2, ... in order."""
    out = []
    i = 1
    while "%s.%d" % (prefix, i) in params:
        out.append(params["%s.%d" % (prefix, i)])
        i += 1
    return out


def numbered_groups(params, prefix):
    """Sub-parameter dicts of prefix.N.*: [{"Name": ..., "Value.1": ...}, ...] in N order."""
    groups = {}
    pre = prefix + "."
    for k, v in params.items():
        if not k.startswith(pre):
            continue
        n, _, rest = k[len(pre):].partition(".")
        if n.isdigit() and rest:
            groups.setdefault(int(n), {})[rest] = v
    return [groups[n] for n in sorted(groups)]


def filters_of(params):
    out = []
    for g in numbered_groups(params, "Filter"):
        if "Name" not in g:
            raise SimError("InvalidParameterValue", "a filter without a name")
        out.append((g["Name"], numbered(g, "Value")))
    return out


def tags_of(params, prefix="Tag"):
    tags = {}
    for g in numbered_groups(params, prefix):
        if "Key" not in g:
            raise SimError("InvalidParameterValue", "a tag without a key")
        tags[g["Key"]] = g.get("Value", "")
    return tags


def tag_specs(params, allowed):
    """{resource type: tags} of TagSpecification.N; a type not allowed here is refused."""
    out = {}
    for g in numbered_groups(params, "TagSpecification"):
        rtype = g.get("ResourceType", "")
        if rtype not in allowed:
            raise SimError("InvalidParameterValue",
                           "'%s' is not a valid taggable resource type for this operation." % rtype)
        out.setdefault(rtype, {}).update(tags_of(g, "Tag"))
    return out


def page(items, params, page_size, max_name="MaxResults", token_name="NextToken",
         lo=5, hi=1000):
    """One page of items: (items, next token or None). The simulator's page size, when set,
    wins over the request's."""
    start = 0
    token = params.get(token_name)
    if token:
        if not token.startswith("tok-") or not token[4:].isdigit():
            raise SimError("InvalidNextToken" if max_name == "MaxResults" else "InvalidArgument",
                           "The token '%s' is invalid." % token)
        start = int(token[4:])
    size = None
    if params.get(max_name):
        try:
            size = int(params[max_name])
        except ValueError:
            raise SimError("InvalidParameterValue", "%s must be a number" % max_name)
        if lo is not None and not lo <= size <= hi:
            raise SimError("InvalidParameterValue",
                           "Value ( %d ) for parameter maxResults is invalid. Parameter must be "
                           "between %d and %d." % (size, lo, hi))
    if page_size:
        size = page_size
    if size is None:
        return items[start:], None
    chunk = items[start:start + size]
    nxt = "tok-%d" % (start + size) if start + size < len(items) else None
    return chunk, nxt
