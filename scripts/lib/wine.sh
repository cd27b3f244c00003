# Shared by the scripts that run the Windows program under Wine
# (scripts/test-windows, scripts/test-release).

# start_wine WINDOWS_BUILD: one Wine server for every run that follows, with the
# prefix in WINDOWS_BUILD/wineprefix (unless WINEPREFIX says otherwise); it is
# stopped when the calling script exits.
start_wine() {
  export WINEPREFIX=${WINEPREFIX:-$1/wineprefix}
  export WINEDEBUG=-all
  export WINEDLLOVERRIDES="mscoree,mshtml=" # no Mono or Gecko installer prompts
  WINE=/usr/lib/wine/wine64
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    "$WINE" wineboot --init >/dev/null 2>&1
    # wineboot's server lingers a few seconds (and writes the registry when it
    # goes); a persistent server cannot start while it is there.
    /usr/lib/wine/wineserver -w
  fi
  /usr/lib/wine/wineserver -p # one server for every run below
  # The first program of a server session starts Wine's own services, which keep
  # the standard streams they inherit: give them none, or a test that reads a
  # program's output to its end would wait for them for ever.
  "$WINE" cmd.exe /c exit </dev/null >/dev/null 2>&1
  trap '/usr/lib/wine/wineserver -k 2>/dev/null || true' EXIT
}
