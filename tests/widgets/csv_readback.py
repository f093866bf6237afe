#!/usr/bin/env python3
"""Reads a saved log in CSV with Python's csv module, as a program other than
the panel would, and prints its records after the header as JSON on standard
output: [{"time": <field 1>, "msecs": <field 1 as milliseconds since 1970
UTC>, "text": <field 2>}, ...]. Exits non-zero with a message when the file is
not strict UTF-8, not well-formed CSV, its first record is not the header
time,line, a record has other than two fields, or a time is not ISO 8601 with
a UTC offset."""

import csv
import datetime
import json
import sys

EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: csv_readback.py FILE")
    records = []
    with open(sys.argv[1], newline="", encoding="utf-8", errors="strict") as file:
        reader = csv.reader(file, strict=True)
        header = next(reader, None)
        if header != ["time", "line"]:
            sys.exit(f"the first record is {header!r}, not the header time,line")
        for row in reader:
            if len(row) != 2:
                sys.exit(f"record {len(records) + 1}: {len(row)} fields")
            when = datetime.datetime.fromisoformat(row[0])
            if when.tzinfo is None:
                sys.exit(f"record {len(records) + 1}: no UTC offset in {row[0]!r}")
            msecs = (when - EPOCH) // datetime.timedelta(milliseconds=1)
            records.append({"time": row[0], "msecs": msecs, "text": row[1]})
    json.dump(records, sys.stdout, ensure_ascii=True)


if __name__ == "__main__":
    main()
