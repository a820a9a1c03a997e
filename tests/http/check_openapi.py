#!/usr/bin/python3
"""Holds the server's answers to the OpenAPI document: each answer's status
must be documented for its route and method, and its JSON body must be
valid against the schema documented for that status and content type.

Usage: check_openapi.py DOCUMENT ANSWERS
ANSWERS holds one JSON object a line: method, path (the route as the
document names it), status, contentType, body."""
import json
import sys

import jsonschema


def resolve(doc, node):
    while isinstance(node, dict) and "$ref" in node:
        target = doc
        for part in node["$ref"].lstrip("#/").split("/"):
            target = target[part]
        node = target
    return node


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        doc = json.load(f)
    jsonschema.Draft202012Validator.check_schema({"$defs": doc["components"]["schemas"]})
    resolver = jsonschema.RefResolver.from_schema(doc)
    failures = 0
    checked = 0
    with open(sys.argv[2], encoding="utf-8") as f:
        for line in f:
            answer = json.loads(line)
            checked += 1
            where = f'{answer["method"]} {answer["path"]} {answer["status"]}'
            operation = doc["paths"].get(answer["path"], {}).get(answer["method"].lower())
            if operation is None:
                print(f"{where}: the route is not in the document")
                failures += 1
                continue
            response = resolve(doc, operation["responses"].get(str(answer["status"])))
            if response is None:
                print(f"{where}: the status is not in the document")
                failures += 1
                continue
            content = response.get("content")
            media = answer["contentType"].split(";")[0].strip()
            if content is None:
                if answer["body"]:
                    print(f"{where}: a body where the document has none")
                    failures += 1
                continue
            if media not in content:
                print(f"{where}: {media} is not in the document")
                failures += 1
                continue
            if not media.endswith("json"):
                continue
            schema = content[media]["schema"]
            validator = jsonschema.Draft202012Validator(
                schema, resolver=resolver, format_checker=jsonschema.FormatChecker())
            errors = list(validator.iter_errors(json.loads(answer["body"])))
            for e in errors:
                print(f"{where}: {e.message} at {list(e.absolute_path)}")
            failures += len(errors) > 0
    print(f"{checked} answers checked, {failures} failures")
    return 1 if failures or checked == 0 else 0


if __name__ == "__main__":
    sys.exit(main())
