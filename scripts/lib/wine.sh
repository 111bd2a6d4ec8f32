# Wine for scripts that run the Windows programs. Source it from bash:
#
#   source scripts/lib/wine.sh
#   wine_start build/wineprefix   # once, before the first program
#   trap 'wineserver -k 2>/dev/null || true' EXIT
#
# wine_start PREFIX: uses the Wine prefix PREFIX (made on first use, as
# Windows 10), quiet, without the Mono and Gecko installers. It keeps one
# wineserver running (`wineserver -p`), so that each program does not start
# Wine afresh (about 3 s), and starts Wine's own services (winedevice,
# explorer) now: they start with the first program and keep its standard
# output open, so that must be one whose output nobody waits for.
#
# The prefix's user has no proxy settings and automatic proxy detection off
# (Windows turns it on, and every patch client would then look for a script
# on the network), so every run sees the same settings; the tests of those
# settings give their own process its own.
wine_start() {
  export WINEPREFIX=$1 WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot -i >/dev/null 2>&1
    wine winecfg -v win10 >/dev/null 2>&1
  fi
  wineserver -p 2>/dev/null || true # already running is fine
  wineboot >/dev/null 2>&1 </dev/null || true
  if ! grep -q DefaultConnectionSettings "$WINEPREFIX/user.reg" 2>/dev/null; then
    # Version 0x46, counter 1, flags 1 (direct), no proxy, bypass or script.
    wine reg add 'HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections' \
      /v DefaultConnectionSettings /t REG_BINARY /f \
      /d 460000000100000001000000000000000000000000000000 >/dev/null 2>&1 </dev/null || true
  fi
}
