#!/usr/bin/env bash
# Runs the package's postinst, prerm and postrm as dpkg would, against a
# scratch root ($DPKG_ROOT) and stand-ins for the system's tools, and checks
# the exact commands each one runs, in order:
# - the group relaydesk and the user relaydesk-mqtt exist before udev is told
#   to apply the rule that names the group (udev ignores an unknown GROUP=),
# - the configuration gets the group (that of the root it is installed in)
#   on every configure, unless the administrator set an ownership of its own
#   with dpkg-statoverride,
# - udev and systemd are only asked where they run (not in a chroot),
# - the bridge's service is never enabled or started by an install; an
#   upgrade restarts it only where it runs; a removal stops it,
# - a purge forgets the enablement link.
#
#   check-maintainer-scripts.sh SCRIPT-DIR
# SCRIPT-DIR holds the configured postinst, prerm and postrm.
set -uo pipefail

scripts=$1
work=$(mktemp -d) || exit 1
trap 'rm -rf "$work"' EXIT
status=0

# The stand-ins: each writes its name and arguments to $CALLS, one line per
# call. getent finds the accounts when ACCOUNTS=1; dpkg-statoverride --list
# finds an override when OVERRIDE=1.
bin=$work/bin
mkdir -p "$bin"
for tool in systemd-sysusers groupadd useradd udevadm systemctl deb-systemd-invoke chown chmod; do
  printf '#!/bin/sh\necho "%s $*" >>"$CALLS"\n' "$tool" >"$bin/$tool"
done
printf '#!/bin/sh\necho "getent $*" >>"$CALLS"\n[ "$ACCOUNTS" = 1 ]\n' >"$bin/getent"
cat >"$bin/dpkg-statoverride" <<'EOF'
#!/bin/sh
echo "dpkg-statoverride $*" >>"$CALLS"
if [ "$1" = --list ]; then [ "$OVERRIDE" = 1 ]; fi
EOF
chmod 755 "$bin"/*
# The only other programs the scripts may run.
for tool in sh rm sed; do
  ln -s "$(command -v "$tool")" "$bin/$tool"
done
python=$(command -v /usr/bin/python3 python3 | head -n 1)

# name|script and arguments|where: udev systemd sysusers (1 = runs or is
# there), or "host" for an install into this system's root, where only the
# commands on accounts and ownership are compared (udev and systemd are this
# machine's)|ACCOUNTS OVERRIDE|the commands expected, separated by ';' (ROOT
# is the scratch root).
accounts='systemd-sysusers --root=ROOT relaydesk.conf'
override='dpkg-statoverride --list /etc/relaydesk/mqtt.conf;chown 0:999 ROOT/etc/relaydesk/mqtt.conf;chmod 0640 ROOT/etc/relaydesk/mqtt.conf'
udev='udevadm control --reload-rules;udevadm trigger --subsystem-match=hidraw'
cases=(
  "fresh install|postinst configure|1 1 1|0 0|$accounts;$override;$udev;systemctl --system daemon-reload"
  "upgrade restarts a running bridge|postinst configure 1.22.12.12|1 1 1|1 0|$accounts;$override;$udev;systemctl --system daemon-reload;deb-systemd-invoke try-restart relaydesk-mqtt.service"
  "the administrator's override stays|postinst configure|1 1 1|0 1|$accounts;dpkg-statoverride --list /etc/relaydesk/mqtt.conf;$udev;systemctl --system daemon-reload"
  "chroot: no udev, no systemd running|postinst configure|0 0 1|0 0|$accounts;$override"
  "without systemd-sysusers|postinst configure|1 0 0|0 0|getent group relaydesk;groupadd --system relaydesk;getent passwd relaydesk-mqtt;useradd --system --gid relaydesk --home-dir /nonexistent --no-create-home --shell /usr/sbin/nologin --comment relaydesk MQTT bridge relaydesk-mqtt;$override;$udev"
  "without systemd-sysusers, accounts there|postinst configure|1 0 0|1 0|getent group relaydesk;getent passwd relaydesk-mqtt;$override;$udev"
  "into the running system: the group by name|postinst configure|host|0 0|systemd-sysusers relaydesk.conf;dpkg-statoverride --list /etc/relaydesk/mqtt.conf;chown 0:relaydesk /etc/relaydesk/mqtt.conf;chmod 0640 /etc/relaydesk/mqtt.conf"
  "failed upgrade undone|postinst abort-upgrade 1.22.12.14|1 1 1|1 0|"
  "removal stops the bridge|prerm remove|1 1 1|1 1|deb-systemd-invoke stop relaydesk-mqtt.service"
  "upgrade keeps it running|prerm upgrade 1.22.12.14|1 1 1|1 1|"
  "removal in a chroot|prerm remove|0 0 1|1 1|"
  "removal|postrm remove|1 1 1|1 1|$udev;systemctl --system daemon-reload"
  "purge|postrm purge|1 1 1|1 1|$udev;systemctl --system daemon-reload"
  "purge in a chroot|postrm purge|0 0 1|1 0|"
  "upgrade, old files gone|postrm upgrade 1.22.12.14|1 1 1|1 1|"
)

n=0
for entry in "${cases[@]}"; do
  IFS='|' read -r name command where env expected <<<"$entry"
  dpkg_root=yes
  if [[ $where == host ]]; then
    dpkg_root='' where='0 0 1'
  fi
  read -r has_udev has_systemd has_sysusers <<<"$where"
  read -r has_accounts has_override <<<"$env"
  n=$((n + 1))
  root=$work/case$n
  mkdir -p "$root/run" "$root/etc/systemd/system/multi-user.target.wants" "$root/bin"
  # The accounts as systemd-sysusers or groupadd would have left them.
  echo 'relaydesk:x:999:' >"$root/etc/group"
  wants=$root/etc/systemd/system/multi-user.target.wants/relaydesk-mqtt.service
  ln -s /usr/lib/systemd/system/relaydesk-mqtt.service "$wants"
  (( has_systemd )) && mkdir -p "$root/run/systemd/system"
  if (( has_udev )); then
    mkdir -p "$root/run/udev"
    "$python" -c 'import socket, sys; socket.socket(socket.AF_UNIX).bind(sys.argv[1])' "$root/run/udev/control"
  fi
  # The stand-ins of this case: all of them, but systemd-sysusers only where
  # systemd is installed.
  cp -a "$bin/." "$root/bin/"
  (( has_sysusers )) || rm "$root/bin/systemd-sysusers"
  read -r -a words <<<"$command"
  : >"$root/calls"
  env -i PATH="$root/bin" ${dpkg_root:+DPKG_ROOT="$root"} CALLS="$root/calls" \
    ACCOUNTS="$has_accounts" OVERRIDE="$has_override" \
    sh "$scripts/${words[0]}" "${words[@]:1}" >"$root/out" 2>&1
  code=$?
  if [[ -n $dpkg_root ]]; then
    actual=$(paste -sd ';' "$root/calls")
  else
    actual=$(grep -E '^(systemd-sysusers|groupadd|useradd|dpkg-statoverride|chown|chmod) ' "$root/calls" | paste -sd ';')
  fi
  want=${expected//ROOT/$root}
  if (( code != 0 )); then
    echo "FAIL: $name: ${words[*]} ended with $code: $(cat "$root/out")" >&2
    status=1
  elif [[ $actual != "$want" ]]; then
    echo "FAIL: $name: ${words[*]} ran" >&2
    echo "    ${actual//;/$'\n'    }" >&2
    echo "  expected" >&2
    echo "    ${want//;/$'\n'    }" >&2
    status=1
  fi
  # Only a purge forgets that the administrator enabled the service.
  if [[ ${words[0]} == postrm && ${words[1]} == purge ]]; then
    [[ -L $wants ]] && { echo "FAIL: $name: the enablement link is still there" >&2; status=1; }
  else
    [[ -L $wants ]] || { echo "FAIL: $name: the enablement link is gone" >&2; status=1; }
  fi
done

(( status == 0 )) && echo "maintainer scripts: ${#cases[@]} cases ok"
exit $status
