#!/usr/bin/env bash
# `make install` and `make uninstall`, in the main application's place: put the built
# programs where an installed Zorv keeps them, owned by root and writable by nobody else,
# and run the install scripts; or remove the installation through the daemon, which
# refuses while a lockdown runs.
#
#   tools/install.sh install BIN_DIR [ROOT]
#   tools/install.sh uninstall BIN_DIR [ROOT]
#
# With ROOT the whole installation goes inside that directory and nothing outside it is
# touched: the daemon runs with --root, and what would reach systemd, the firewall or the
# machine's packet queue (the content filter, which is then not started) is written to
# ROOT/recorded-commands.
set -euo pipefail
umask 022
export PATH=/usr/bin:/bin:/usr/sbin:/sbin

usage() {
  echo "usage: tools/install.sh install|uninstall BIN_DIR [ROOT]" >&2
  exit 2
}
fail() {
  echo "zorv: $*" >&2
  exit 1
}
[[ $# -ge 2 && $# -le 3 ]] || usage
action=$1
bin=$2
root=
if [[ -n ${3:-} ]]; then
  mkdir -p -- "$3"
  root=$(realpath -- "$3")
  [[ $root != / ]] || root=
fi
[[ $(id -u) -eq 0 ]] || fail "make $action must run as root"

app="$root/Applications/Zorv.app"
ctl=("$app/Contents/MacOS/zorvctl")
[[ -z $root ]] || ctl+=(--root "$root")

# The users whose files the installation wrote, for the uninstall to find where nobody
# sits at the console: in the daemon's state folder, which root alone can write or read.
users_record="$root/Library/Application Support/Zorv/installed-users"
# The folders on the way to our files that were not there before the first install: made by
# the install, the daemon or the agent, and removed by the uninstall once they are empty.
folders_record="$root/Library/Application Support/Zorv/created-folders"
# The client on everyone's PATH, a link to the bundle's own.
link="$root/usr/local/bin/zorvctl"
client="$app/Contents/MacOS/zorvctl"

# Owner root and no write for group or others, and no link: what root writes into.
root_dir() {
  [[ ! -L $1 ]] || fail "$1 is a symbolic link; nothing was changed"
  [[ -d $1 ]] || return 0
  [[ $(stat -c %u "$1") -eq 0 ]] || fail "$1 does not belong to root; nothing was changed"
  (($((0$(stat -c %a "$1") & 022)) == 0)) || fail "$1 can be written by others; nothing was changed"
}

# The user the agent and the browser manifests are installed for: inside a root, the one
# running this (as the daemon there takes it); on the machine, the user of the active
# session on seat0, else the user who ran sudo.
console_uid() {
  if [[ -n $root ]]; then
    id -u
    return
  fi
  local session uid
  session=$(loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null || true)
  if [[ -n $session ]]; then
    uid=$(loginctl show-session "$session" -p User --value 2>/dev/null || true)
    if [[ $uid =~ ^[0-9]+$ ]]; then
      echo "$uid"
      return
    fi
  fi
  if [[ ${SUDO_UID:-} =~ ^[0-9]+$ ]]; then echo "$SUDO_UID"; fi
}

# The user of the active session on seat0, if any: whose files the uninstall takes when
# someone sits at the console.
seat_uid() {
  local session uid
  session=$(loginctl show-seat seat0 -p ActiveSession --value 2>/dev/null || true)
  [[ -n $session ]] || return 0
  uid=$(loginctl show-session "$session" -p User --value 2>/dev/null || true)
  if [[ $uid =~ ^[0-9]+$ ]]; then echo "$uid"; fi
}

# A folder root keeps its own file in: a real folder, root's, that nobody else can write.
# Says why not, and fails, where it is not.
own_folder() {
  if [[ -L $1 ]]; then
    echo "$1 is a symbolic link"
    return 1
  fi
  [[ -e $1 ]] || return 0
  if [[ ! -d $1 ]]; then
    echo "$1 is not a folder"
    return 1
  fi
  if [[ $(stat -c %u "$1") -ne 0 ]] || (($((0$(stat -c %a "$1") & 022)) != 0)); then
    echo "$1 does not belong to root alone"
    return 1
  fi
}

# Adds a user id to the record (root's file, 0600), keeping the ones already there.
record_user() {
  local uid=$1 dir why tmp d
  dir=$(dirname -- "$users_record")
  for d in "$root/Library" "$root/Library/Application Support" "$dir"; do
    why=$(own_folder "$d") || {
      echo "zorv: $why, so user $uid was not recorded; with nobody at the console the uninstall will not find their files" >&2
      return 0
    }
  done
  # The daemon, started just before, may be making them too.
  mkdir -m 755 -- "$root/Library/Application Support" 2>/dev/null || [[ -d "$root/Library/Application Support" ]]
  # The daemon makes its state folder with these rights.
  mkdir -m 700 -- "$dir" 2>/dev/null || [[ -d $dir ]]
  if [[ -L $users_record || (-e $users_record && ! -f $users_record) ]]; then
    echo "zorv: $users_record is not a plain file, so user $uid was not recorded" >&2
    return 0
  fi
  tmp=$(mktemp "$dir/.installed-users.XXXXXX")
  { recorded_users; echo "$uid"; } | sort -un >"$tmp"
  chmod 600 "$tmp"
  mv -f -- "$tmp" "$users_record"
}

# The recorded user ids, one a line: only from root's own plain file, at most 64 of them.
recorded_users() {
  [[ -f $users_record && ! -L $users_record ]] || return 0
  [[ $(stat -c %u "$users_record") -eq 0 ]] || return 0
  head -c 4096 -- "$users_record" | grep -E '^[0-9]{1,10}$' | head -n 64 || true
}

# Every folder on the way to a file the installation or its programs may write: the
# system's, those under root's home (the daemon's own group container), and those under the
# home of each user id given (the agent, the browser manifests, the settings), homes
# included. Nothing else is ever recorded or removed.
folder_chains() {
  local uid home
  printf '%s\n' "$root/Applications" "$root/Library" "$root/Library/Application Support" \
    "$root/Library/Application Support/Zorv" "$root/Library/PrivilegedHelperTools" \
    "$root/Library/LaunchDaemons" "$root/usr" "$root/usr/local" "$root/usr/local/bin" \
    "$root/etc" "$root/etc/systemd" "$root/etc/systemd/system" "$root/var" "$root/var/log" \
    "$root/var/run"
  for uid in 0 "$@"; do
    home=$(user_home "$uid") || continue
    printf '%s\n' "$home" "$home/Library" "$home/Library/Group Containers" \
      "$home/Library/Application Support" "$home/Library/Application Support/Google" \
      "$home/Library/Application Support/Google/Chrome" \
      "$home/Library/Application Support/Google/Chrome/NativeMessagingHosts" \
      "$home/Library/LaunchAgents" "$home/Library/Preferences" \
      "$home/Library/Saved Application State" "$home/.config" "$home/.config/systemd" \
      "$home/.config/systemd/user" "$home/.config/systemd/user/default.target.wants" \
      "$home/.config/autostart" "$home/.config/chromium" \
      "$home/.config/chromium/NativeMessagingHosts" "$home/.config/google-chrome" \
      "$home/.config/google-chrome/NativeMessagingHosts"
  done
}

# The recorded folders that are still among the chains of these users: only from root's
# own plain file.
recorded_folders() {
  [[ -f $folders_record && ! -L $folders_record ]] || return 0
  [[ $(stat -c %u "$folders_record") -eq 0 ]] || return 0
  grep -Fxf <(folder_chains "$@") <(head -c 65536 -- "$folders_record") || true
}

# Those of the chains not there now, with the ones recorded before: a reinstall finds the
# first install's folders in place and must not forget them.
missing_folders() {
  local d
  {
    recorded_folders "$@"
    while IFS= read -r d; do [[ -e $d || -L $d ]] || echo "$d"; done < <(folder_chains "$@")
  } | sort -u
}

# Writes the record (root's file, 0600) into the daemon's state folder, as record_user does.
write_folders_record() {
  local dir tmp d
  dir=$(dirname -- "$folders_record")
  for d in "$root/Library" "$root/Library/Application Support" "$dir"; do
    own_folder "$d" >/dev/null || return 0
  done
  mkdir -m 755 -- "$root/Library" 2>/dev/null || [[ -d "$root/Library" ]]
  mkdir -m 755 -- "$root/Library/Application Support" 2>/dev/null || [[ -d "$root/Library/Application Support" ]]
  mkdir -m 700 -- "$dir" 2>/dev/null || [[ -d $dir ]]
  [[ ! -L $folders_record && (! -e $folders_record || -f $folders_record) ]] || return 0
  tmp=$(mktemp "$dir/.created-folders.XXXXXX")
  printf '%s\n' "$1" | sed '/^$/d' >"$tmp"
  chmod 600 "$tmp"
  mv -f -- "$tmp" "$folders_record"
}

# Removes the folders given (one a line) that are empty, deepest first: a user's with that
# user's own rights, so that no link of theirs leads root's rmdir anywhere; the system's and
# root's own by root, never through a link.
remove_empty_folders() {
  local folders=$1 uid home d script
  shift
  for uid in "$@"; do
    ((uid != 0)) || continue
    home=$(user_home "$uid") || continue
    script=$(printf '%s\n' "$folders" | grep -F -- "$home" | sort -r | while IFS= read -r d; do
      [[ $d == "$home" || $d == "$home/"* ]] || continue
      printf "rmdir -- '%s' 2>/dev/null\n" "${d//\'/\'\\\'\'}"
    done)
    [[ -z $script ]] || printf '%s\n' "$script" | as_user "$uid" "$home" || true
    folders=$(printf '%s\n' "$folders" | while IFS= read -r d; do
      [[ $d == "$home" || $d == "$home/"* ]] || echo "$d"
    done)
  done
  printf '%s\n' "$folders" | sed '/^$/d' | sort -r | while IFS= read -r d; do
    [[ -L $d ]] || rmdir -- "$d" 2>/dev/null || true
  done
}

# The link on the PATH, where /usr/local/bin is root's alone and nothing else of that
# name lies there.
install_link() {
  local why target d
  for d in "$root/usr" "$root/usr/local" "$root/usr/local/bin"; do
    why=$(own_folder "$d") || {
      echo "zorv: $why, so zorvctl was not put on the PATH; run $client"
      return 0
    }
    [[ -d $d ]] || mkdir -m 755 -- "$d"
  done
  if [[ -L $link ]]; then
    target=$(readlink -- "$link")
    if [[ $target == "$client" ]]; then return 0; fi
    echo "zorv: $link is someone else's link (to $target), so it was left in place; run $client"
  elif [[ -e $link ]]; then
    echo "zorv: $link is someone else's file, so it was left in place; run $client"
  else
    ln -s -- "$client" "$link"
    echo "zorv: linked $link to $client"
  fi
}

# The link goes only while it is ours: one that leads to this installation's client.
remove_link() {
  local d
  for d in "$root/usr" "$root/usr/local" "$root/usr/local/bin"; do
    [[ ! -L $d ]] || return 0
  done
  if [[ -L $link && $(readlink -- "$link") == "$client" ]]; then rm -f -- "$link"; fi
}

# Runs a script read from standard input as that user, with the user's own rights.
as_user() {
  local uid=$1 home=$2 name gid
  name=$(getent passwd "$uid" | cut -d: -f1)
  gid=$(getent passwd "$uid" | cut -d: -f4)
  if [[ $uid -eq 0 ]]; then
    HOME=$home sh -s
  else
    setpriv --reuid="$uid" --regid="$gid" --init-groups -- \
      env -i HOME="$home" USER="$name" LOGNAME="$name" PATH=/usr/bin:/bin \
      XDG_RUNTIME_DIR="/run/user/$uid" DBUS_SESSION_BUS_ADDRESS="unix:path=/run/user/$uid/bus" \
      sh -s
  fi
}

user_home() {
  local home
  home=$(getent passwd "$1" | cut -d: -f6)
  [[ $home == /* ]] || return 1
  echo "$root$home"
}

install_bundle() {
  local built=$1 staged aside
  for program in ZorvLockdownHelper ZorvContentFilter zorv-nm-host Zorv.app/Contents/MacOS/zorvctl \
    ZorvBlocker.app/Contents/MacOS/ZorvBlocker; do
    [[ -f $built/$program ]] || fail "$built/$program is not built (run make build)"
  done
  for dir in "${root:-/}" "$root/Applications"; do root_dir "$dir"; done
  [[ -d $root/Applications ]] || mkdir -m 755 "$root/Applications"
  # The new bundle is made beside the old one and renamed into place.
  staged=$(mktemp -d "$root/Applications/.zorv-install.XXXXXX")
  trap 'rm -rf -- "$staged"' EXIT
  mkdir -p "$staged/Contents/MacOS" "$staged/Contents/Library/LoginItems"
  cp -L "$built/Zorv.app/Contents/Info.plist" "$staged/Contents/Info.plist"
  cp -L "$built/Zorv.app/Contents/MacOS/zorvctl" "$staged/Contents/MacOS/zorvctl"
  cp -L "$built/ZorvLockdownHelper" "$staged/Contents/MacOS/ZorvLockdownHelper"
  cp -L "$built/ZorvContentFilter" "$staged/Contents/MacOS/ZorvContentFilter"
  cp -L "$built/zorv-nm-host" "$staged/Contents/MacOS/zorv-nm-host"
  cp -RL "$built/ZorvBlocker.app" "$staged/Contents/Library/LoginItems/ZorvBlocker.app"
  chown -R 0:0 "$staged"
  chmod -R u=rwX,go=rX "$staged"
  chmod 755 "$staged"
  # The old bundle goes first: a program still running from it then shows its installed
  # path marked deleted, which is how the user script finds an agent to restart.
  if [[ -e $app || -L $app ]]; then
    [[ ! -L $app ]] || fail "$app is a symbolic link; nothing was changed"
    rm -rf -- "$app"
  fi
  mv -- "$staged" "$app"
  trap - EXIT
}

do_install() {
  local uid home missing
  uid=$(console_uid)
  # Before anything is made: what is not there yet is ours once made.
  missing=$(missing_folders $uid)
  install_bundle "$(cd "$bin" && pwd)"
  echo "zorv: installed the application at $app"
  install_link

  # Inside a root, even the scripts' own copy stays there.
  if [[ -n $root ]]; then script=$(mktemp "$root/.zorv-install-script.XXXXXX"); else script=$(mktemp); fi
  trap 'rm -f -- "${script:-}"' EXIT
  "${ctl[@]}" install-script >"$script"
  sh "$script"
  write_folders_record "$missing"

  if [[ -z $uid ]]; then
    echo "zorv: nobody is logged in at the console, so the agent and the browser manifests are not installed; as the user who uses Zorv, run: ${ctl[*]} user-install-script | sh"
    return
  fi
  home=$(user_home "$uid") || fail "user $uid has no home directory"
  [[ -d $home ]] || mkdir -p -- "$home"
  # Before any of the user's files is written, so that even a half-done user install is
  # found again.
  record_user "$uid"
  "${ctl[@]}" user-install-script ${ZORV_EXTENSION_IDS:-} >"$script"
  as_user "$uid" "$home" <"$script"
  echo "zorv: installed the agent and the browser manifests for user $uid"
}

# What the daemon's uninstall leaves of the user's (it takes only what starts the agent):
# removed with the user's own rights.
remove_user_files() {
  local uid=$1 home=$2
  as_user "$uid" "$home" <<'SH'
set -u
rm -rf -- "$HOME/.config/chromium/NativeMessagingHosts/app.zorv.lockdown.json" \
  "$HOME/.config/google-chrome/NativeMessagingHosts/app.zorv.lockdown.json" \
  "$HOME/.config/zorv" \
  "$HOME/Library/Application Support/Zorv" \
  "$HOME/Library/Group Containers/K7PQ2XW9MD.group.app.zorv.lockdown" \
  "$HOME/Library/Preferences/app.zorv.lockdown.plist" \
  "$HOME/Library/Saved Application State/app.zorv.lockdown.savedState"
SH
}

# Whether a process runs the program at this path (or a copy since deleted there).
running() {
  local exe
  for proc in /proc/[0-9]*; do
    exe=$(readlink "$proc/exe" 2>/dev/null) || continue
    [[ $exe == "$1" || $exe == "$1 (deleted)" ]] && return 0
  done
  return 1
}

do_uninstall() {
  local uid home users tries=0
  [[ -x ${ctl[0]} ]] || fail "no installation at $app"
  # Whose files go: the console user's, or with nobody at the console every user the
  # installation was made for. Read now: the record goes with the daemon's files.
  if [[ -n $root ]]; then users=$(id -u); else users=$(seat_uid); fi
  [[ -n $users ]] || users=$(recorded_users)
  local created had_record=
  [[ ! -f $folders_record ]] || had_record=yes
  created=$(recorded_folders $users)
  # The daemon refuses while a lockdown runs, and says so.
  local reply message
  if ! reply=$("${ctl[@]}" uninstall); then
    message=$(printf '%s' "$reply" | sed -n 's/.*"message":"\(.*\)"}$/\1/p')
    # The daemon's own texts are whole sentences; each is said once, with what was done.
    if [[ -z $message ]]; then
      echo "zorv: the daemon gave no usable answer to the uninstall ($reply); the application was left in place" >&2
    elif [[ $reply == *'"blocked":true'* ]]; then
      echo "${message%.}; nothing was removed." >&2
    elif [[ $message == "Couldn't remove: "* ]]; then
      echo "zorv: the daemon removed the rest of the installation but couldn't remove: ${message#Couldn\'t remove: }; the application was left in place" >&2
    else
      echo "$message The application was left in place." >&2
    fi
    exit 1
  fi
  # It ends itself once its files are gone.
  while running "$root/Library/PrivilegedHelperTools/app.zorv.lockdownd" && ((tries < 50)); do
    sleep 0.1
    tries=$((tries + 1))
  done

  for uid in $users; do
    if home=$(user_home "$uid") && [[ -d $home ]]; then
      remove_user_files "$uid" "$home"
    fi
  done

  remove_link
  [[ ! -L $app ]] || fail "$app is a symbolic link; it was left in place"
  rm -rf -- "$app"
  if [[ -n $had_record ]]; then
    remove_empty_folders "$created" $users
  else
    # An installation from before the record: the folders only Zorv uses on Linux, where
    # nothing else was put in them.
    for dir in "$root/Library/PrivilegedHelperTools" "$root/Library/LaunchDaemons" \
      "$root/Library/Application Support" "$root/Library" "$root/Applications"; do
      [[ -L $dir ]] || rmdir -- "$dir" 2>/dev/null || true
    done
  fi
  echo "zorv: uninstalled"
}

case $action in
  install) do_install ;;
  uninstall) do_uninstall ;;
  *) usage ;;
esac
