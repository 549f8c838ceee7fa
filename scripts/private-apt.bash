# Fetching a Debian source package without touching the machine's apt set-up.
# Sourced by scripts/fetch-zstd-source:
#
#   source scripts/private-apt.bash
#   private_apt_source APT_ROOT PACKAGE=VERSION UNPACK_DIR
#
# apt runs on a private configuration under APT_ROOT: its own sources, package
# lists and cache, so nothing on the machine changes. The deb-src entries are
# derived from the machine's own deb entries when the script runs, keeping
# their Signed-By keyrings so that the download is still verified. Only the
# main archive suites are used: the security archive does not serve source
# packages of the versions installed from the main archive.
#
# apt's and dpkg-source's output goes to APT_ROOT/apt.log and is shown only
# when a step fails. The caller defines `log MESSAGE...` (to standard error).

# deb822 stanzas of type deb rewritten as deb-src, keeping every field but
# Types and Suites; security suites and disabled stanzas are dropped.
private_apt_deb822_to_source_entries() {
  awk '
    function flush(   i, n, suites, kept, j) {
      if (nfields == 0) return
      if (types ~ /(^|[ \t])deb([ \t]|$)/ && tolower(enabled) != "no") {
        n = split(suite_list, suites, /[ \t]+/)
        kept = ""
        for (j = 1; j <= n; j++) {
          if (suites[j] != "" && suites[j] !~ /-security$/) kept = kept (kept == "" ? "" : " ") suites[j]
        }
        if (kept != "") {
          print "Types: deb-src"
          print "Suites: " kept
          for (i = 1; i <= nfields; i++) print fields[i]
          print ""
        }
      }
      nfields = 0; types = ""; suite_list = ""; enabled = ""; current = ""
    }
    /^#/ { next }
    /^[ \t]*$/ { flush(); next }
    /^[ \t]/ {
      # Continuation of a multi-line field such as an inline Signed-By key.
      if (current == "keep") fields[nfields] = fields[nfields] "\n" $0
      next
    }
    {
      name = $0; sub(/:.*/, "", name)
      value = $0; sub(/^[^:]*:[ \t]*/, "", value)
      lname = tolower(name)
      if (lname == "types") { types = value; current = "drop"; next }
      if (lname == "suites") { suite_list = value; current = "drop"; next }
      if (lname == "enabled") enabled = value
      fields[++nfields] = $0; current = "keep"
    }
    END { flush() }
  ' "$@"
}

# One-line "deb" entries rewritten as "deb-src", without security suites.
private_apt_one_line_to_source_entries() {
  awk '
    /^[ \t]*deb[ \t]/ {
      sub(/^[ \t]*deb/, "deb-src")
      line = $0
      # Drop the options block, if any, to find the suite: deb-src [opts] uri suite ...
      rest = line; sub(/^deb-src[ \t]+(\[[^]]*\][ \t]+)?/, "", rest)
      split(rest, words, /[ \t]+/)
      if (words[2] ~ /-security$/) next
      print line
    }
  ' "$@"
}

private_apt_write_sources() {
  local parts="$1"
  rm -rf "$parts"
  mkdir -p "$parts"
  local deb822_files=() one_line_files=()
  shopt -s nullglob
  deb822_files=(/etc/apt/sources.list.d/*.sources)
  one_line_files=(/etc/apt/sources.list.d/*.list)
  shopt -u nullglob
  [ -f /etc/apt/sources.list ] && one_line_files+=(/etc/apt/sources.list)
  if [ ${#deb822_files[@]} -gt 0 ]; then
    private_apt_deb822_to_source_entries "${deb822_files[@]}" >"$parts/machine.sources"
  fi
  if [ ${#one_line_files[@]} -gt 0 ]; then
    private_apt_one_line_to_source_entries "${one_line_files[@]}" >"$parts/machine.list"
  fi
  if ! grep -qs -e '^Types: deb-src' -e '^deb-src' "$parts"/*; then
    log "no main archive deb entries found in the machine's apt sources"
    return 1
  fi
}

# Runs "$@" with its output appended to the log. When it fails, shows apt's
# error lines (or the end of the log when there are none) and where the log is.
private_apt_logged() {
  local apt_log="$1"
  shift
  if ! "$@" >>"$apt_log" 2>&1; then
    log "failed: ${*: -2}"
    grep -E '^(E|W|Err):|^  [0-9]{3} ' "$apt_log" >&2 || tail -n 20 "$apt_log" >&2
    log "apt's full output is in $apt_log"
    return 1
  fi
}

# Downloads and unpacks PACKAGE=VERSION (a source package) into UNPACK_DIR,
# which is emptied first.
private_apt_source() {
  local apt_root="$1" request="$2" unpack="$3"
  local parts="$apt_root/sources.list.d"
  local apt_log="$apt_root/apt.log"
  private_apt_write_sources "$parts"
  mkdir -p "$apt_root/state/lists/partial" "$apt_root/cache/archives/partial"
  : >"$apt_log"

  local apt_options=(
    -o "Dir::Etc::SourceList=/dev/null"
    -o "Dir::Etc::SourceParts=$parts"
    -o "Dir::State=$apt_root/state"
    -o "Dir::State::status=/var/lib/dpkg/status"
    -o "Dir::Cache=$apt_root/cache"
    # The private folders belong to the caller; apt's download sandbox user
    # may not be able to write there, so downloads run as the caller.
    -o "APT::Sandbox::User=$(id -un)"
  )

  log "updating private package lists under $apt_root"
  private_apt_logged "$apt_log" apt-get "${apt_options[@]}" -q update

  rm -rf "$unpack"
  mkdir -p "$unpack"
  log "fetching source package $request"
  # apt-get source prints a notice about the packaging's version control on
  # standard error; it lands in the log with the rest.
  (cd "$unpack" && private_apt_logged "$apt_log" apt-get "${apt_options[@]}" -q source "$request")
}
