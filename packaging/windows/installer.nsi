; The Windows edition's installer (makensis, from scripts/windows.sh): a per-user install without
; administrator rights, a Start-menu entry, a start at log-in and an uninstaller that keeps the
; data folder (settings, log, sign-in) unless the user asks otherwise.
;   makensis -DVERSION=0.9.7 -DPROGRAM=<varnitel-tavlo.exe> -DICON=<ico> -DOUTFILE=<setup.exe> installer.nsi
; A 64-bit installer, as the program is: it runs where the program does (a 64-bit-only Wine too)
; and writes the registry's 64-bit view without redirection.
Target amd64-unicode
!include "MUI2.nsh"
!include "x64.nsh"

!define NAME "Varnitel Hub"
!define EXE "varnitel-tavlo.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VarnitelTavlo"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${NAME}"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Varnitel Hub"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1055 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1055 "FileDescription" "${NAME} kurulumu"
VIAddVersionKey /LANG=1055 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1055 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1055 "LegalCopyright" "© Varnitel"

!define MUI_ICON "${ICON}"
!define MUI_UNICON "${ICON}"
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!insertmacro MUI_PAGE_DIRECTORY
!insertmacro MUI_PAGE_INSTFILES
!insertmacro MUI_PAGE_FINISH
!insertmacro MUI_UNPAGE_CONFIRM
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Turkish"

; A running copy holds its program file: it is ended first (the hub keeps nothing only in memory
; that it has not written, and it has no orderly shutdown of its own).
!macro EndRunningHub
  nsExec::Exec 'taskkill /IM ${EXE} /F'
  Pop $0
  Sleep 500
!macroend

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${NAME} 64 bit Windows gerektirir."
    Abort
  ${EndIf}
  SetShellVarContext current
FunctionEnd

Section "Install"
  SetShellVarContext current
  !insertmacro EndRunningHub
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\${EXE}" "" "$INSTDIR\${EXE}" 0
  ; The hub lives in the notification area: it starts with the user's session.
  WriteRegStr HKCU "${RUN_KEY}" "VarnitelTavlo" '"$INSTDIR\${EXE}"'

  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayName" "${NAME}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayVersion" "${VERSION}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "Publisher" "Varnitel"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "DisplayIcon" "$INSTDIR\${EXE}"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegStr HKCU "${UNINSTALL_KEY}" "UninstallString" '"$INSTDIR\uninstall.exe"'
  WriteRegStr HKCU "${UNINSTALL_KEY}" "QuietUninstallString" '"$INSTDIR\uninstall.exe" /S'
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD HKCU "${UNINSTALL_KEY}" "NoRepair" 1
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  !insertmacro EndRunningHub
  Delete "$SMPROGRAMS\${NAME}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "VarnitelTavlo"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  ; The data folder and the stored sign-in stay unless the user asks (a silent uninstall keeps
  ; them: an update or a reinstall finds everything as it was).
  IfSilent keep
  MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
    "Ayarlar, günlük ve oturum bilgisi de silinsin mi?$\r$\n($LOCALAPPDATA\VarnitelTavlo)" IDYES purge IDNO keep
  purge:
    RMDir /r "$LOCALAPPDATA\VarnitelTavlo"
    nsExec::Exec 'cmdkey /delete:VarnitelTavlo/firebase_refresh_token'
    Pop $0
  keep:
SectionEnd
