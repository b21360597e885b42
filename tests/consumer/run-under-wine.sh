# A Wine prefix of its own, the suite's language files and registry values,
# and the SDK simulator of $BRISKO/bin as the optimiser SDK.
export WINEPREFIX=$HOME/brisko-wine WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
wineboot --init
mkdir -p "$WINEPREFIX/drive_c/MyHost/Brisko/en"
cp "$BRISKO"/data/sample/en/*.json "$WINEPREFIX/drive_c/MyHost/Brisko/en/"
wine reg add 'HKLM\SOFTWARE\Ardentis\Brisko' /v InstallPath /d 'C:\MyHost\Brisko' /f
wine reg add 'HKLM\SOFTWARE\Ardentis' /v Lang /d en /f
wine reg add 'HKLM\SOFTWARE\WOW6432Node\Helvane\PC Brisko' /v AppDir /d "$(winepath -w "$BRISKO/bin")" /f
wine my_host/build/my_host.exe
# Ends the prefix's Wine server and its service processes.
wineserver -k
