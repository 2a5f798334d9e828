#!/bin/sh
# Stand-in for the package's discovery tool: browses the service named after
# "-s" (the other options of the camera's tool are accepted and ignored) with
# avahi-browse and prints one line per IPv4 service found, "name;address;port".
# Prints nothing when avahi-browse or its daemon is missing.
service=_axis-video._tcp
while [ $# -gt 0 ]; do
    case "$1" in
        -s) service=$2; shift 2 ;;
        -t) shift 2 ;;
        *) shift ;;
    esac
done
service=${service%.local}
service=${service%.}
command -v avahi-browse >/dev/null 2>&1 || exit 0
timeout 5 avahi-browse --parsable --resolve --terminate --no-db-lookup "$service" 2>/dev/null |
    awk -F';' '
        # avahi-browse writes bytes of a service name as \DDD (decimal); a
        # field separator or a control byte stays escaped.
        function unescape(text,    out, code) {
            out = ""
            while (match(text, /\\[0-9][0-9][0-9]/)) {
                code = substr(text, RSTART + 1, 3) + 0
                out = out substr(text, 1, RSTART - 1) \
                      ((code < 32 || code == 59 || code == 127) ? substr(text, RSTART, 4) : sprintf("%c", code))
                text = substr(text, RSTART + 4)
            }
            return out text
        }
        $1 == "=" && $3 == "IPv4" { print unescape($4) ";" $8 ";" $9 }'
exit 0
