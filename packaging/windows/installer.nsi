; The Windows edition's installer (makensis, from scripts/windows.sh): a per-user install without
; administrator rights, a Start-menu entry, a start at log-in and an uninstaller that keeps the
; data folder (settings, log, sign-in) unless the user asks otherwise.
;   makensis -DVERSION=0.9.7 -DPROGRAM=<varnitel-tavlo.exe> -DPICTURES=<make_bitmaps.py's folder>
;            -DOUTFILE=<setup.exe> installer.nsi
; A 64-bit Unicode installer, as the program is: it runs where the program does (a 64-bit-only
; Wine too), writes the registry's 64-bit view without redirection, and shows Turkish letters.
Unicode true
Target amd64-unicode
!include "MUI2.nsh"
!include "x64.nsh"
!include "LogicLib.nsh"

!define NAME "Varnitel Hub"
!define EXE "varnitel-tavlo.exe"
!define UNINSTALL_KEY "Software\Microsoft\Windows\CurrentVersion\Uninstall\VarnitelTavlo"
!define RUN_KEY "Software\Microsoft\Windows\CurrentVersion\Run"

Name "${NAME}"
Caption "${NAME} ${VERSION} kurulumu"
UninstallCaption "${NAME} kaldırılıyor"
OutFile "${OUTFILE}"
RequestExecutionLevel user
InstallDir "$LOCALAPPDATA\Programs\Varnitel Hub"
InstallDirRegKey HKCU "${UNINSTALL_KEY}" "InstallLocation"
SetCompressor /SOLID lzma
; No line of the installer tool's own at the bottom of the pages (a blank one, as NSIS wants it).
BrandingText " "
VIProductVersion "${VERSION}.0"
VIAddVersionKey /LANG=1055 "ProductName" "${NAME}"
VIAddVersionKey /LANG=1055 "FileDescription" "${NAME} kurulumu"
VIAddVersionKey /LANG=1055 "FileVersion" "${VERSION}"
VIAddVersionKey /LANG=1055 "ProductVersion" "${VERSION}"
VIAddVersionKey /LANG=1055 "LegalCopyright" "© Varnitel"

; The program's own pictures in place of the tool's.
!define MUI_ICON "${PICTURES}\setup.ico"
!define MUI_UNICON "${PICTURES}\setup.ico"
!define MUI_WELCOMEFINISHPAGE_BITMAP "${PICTURES}\side.bmp"
!define MUI_UNWELCOMEFINISHPAGE_BITMAP "${PICTURES}\side.bmp"
!define MUI_HEADERIMAGE
!define MUI_HEADERIMAGE_RIGHT
!define MUI_HEADERIMAGE_BITMAP "${PICTURES}\header.bmp"
!define MUI_HEADERIMAGE_UNBITMAP "${PICTURES}\header.bmp"
!define MUI_ABORTWARNING
!define MUI_ABORTWARNING_TEXT "${NAME} kurulumundan çıkmak istiyor musunuz?"
!define MUI_UNABORTWARNING
!define MUI_UNABORTWARNING_TEXT "${NAME} kaldırma işleminden çıkmak istiyor musunuz?"

; Every text of the pages is the installer's own: the tool's Turkish texts have spelling errors.
!define MUI_WELCOMEPAGE_TITLE "${NAME} kurulumuna hoş geldiniz"
!define MUI_WELCOMEPAGE_TEXT "${NAME}, bu bilgisayarla aynı ağdaki 3D yazıcılarınızı telefonunuzdaki Varnitel uygulamasına bağlar: baskı olaylarını ve her renkten harcanan filamenti hesabınıza yazar.$\r$\n$\r$\nKurulum yönetici izni istemez; program yalnızca sizin için kurulur.$\r$\n$\r$\nDevam etmek için İleri'ye tıklayın."
!insertmacro MUI_PAGE_WELCOME

!define MUI_PAGE_HEADER_TEXT "Kurulum klasörü"
!define MUI_PAGE_HEADER_SUBTEXT "${NAME} programının kurulacağı klasörü seçin."
!define MUI_DIRECTORYPAGE_TEXT_TOP "${NAME} aşağıdaki klasöre kurulacak. Başka bir klasöre kurmak için Gözat'a tıklayıp klasörü seçin. Kurulumu başlatmak için Kur'a tıklayın."
!define MUI_DIRECTORYPAGE_TEXT_DESTINATION "Kurulum klasörü"
!insertmacro MUI_PAGE_DIRECTORY

!define MUI_PAGE_HEADER_TEXT "Kuruluyor"
!define MUI_PAGE_HEADER_SUBTEXT "${NAME} kurulurken lütfen bekleyin."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Kurulum tamamlandı"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "${NAME} kuruldu."
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "Kurulum yarıda kaldı"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "${NAME} kurulamadı."
!insertmacro MUI_PAGE_INSTFILES
; The page leaves these two defined (it unsets others by mistake): free for the uninstaller's.
!undef MUI_INSTFILESPAGE_ABORTHEADER_TEXT
!undef MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT

; The first start opens the panel, where the hub is signed in.
!define MUI_FINISHPAGE_TITLE "${NAME} kuruldu"
!define MUI_FINISHPAGE_TEXT "${NAME} bilgisayarınıza kuruldu. Saatin yanındaki bildirim alanında simgesiyle çalışır ve oturum açtığınızda kendiliğinden başlar.$\r$\n$\r$\nAçılan panelde Varnitel hesabınızla giriş yapın ya da telefonunuzla bağlanın."
!define MUI_FINISHPAGE_TEXT_LARGE
!define MUI_FINISHPAGE_RUN "$INSTDIR\${EXE}"
!define MUI_FINISHPAGE_RUN_PARAMETERS "-open"
!define MUI_FINISHPAGE_RUN_TEXT "${NAME}'ı başlat ve paneli aç"
!define MUI_FINISHPAGE_BUTTON "Bitir"
!insertmacro MUI_PAGE_FINISH

!define MUI_PAGE_HEADER_TEXT "${NAME} kaldırılacak"
!define MUI_PAGE_HEADER_SUBTEXT "${NAME} programını bu bilgisayardan kaldırın."
!define MUI_UNCONFIRMPAGE_TEXT_TOP "${NAME} aşağıdaki klasörden kaldırılacak. Kaldırmak için Kaldır'a tıklayın."
!define MUI_UNCONFIRMPAGE_TEXT_LOCATION "Kaldırılacak klasör:"
!insertmacro MUI_UNPAGE_CONFIRM
!define MUI_PAGE_HEADER_TEXT "Kaldırılıyor"
!define MUI_PAGE_HEADER_SUBTEXT "${NAME} kaldırılırken lütfen bekleyin."
!define MUI_INSTFILESPAGE_FINISHHEADER_TEXT "Kaldırma tamamlandı"
!define MUI_INSTFILESPAGE_FINISHHEADER_SUBTEXT "${NAME} bu bilgisayardan kaldırıldı."
!define MUI_INSTFILESPAGE_ABORTHEADER_TEXT "Kaldırma yarıda kaldı"
!define MUI_INSTFILESPAGE_ABORTHEADER_SUBTEXT "${NAME} kaldırılamadı."
!insertmacro MUI_UNPAGE_INSTFILES
!insertmacro MUI_LANGUAGE "Turkish"

Var WasRunning

; A running hub holds its program file. It is asked to end as its panel's "quit" does (the
; program's own "quit" command, which waits until it has ended), never killed. $R0 is the
; program that asks: the new one, unpacked beside the installer, or the installed one.
; Exit codes of "quit": 0 a running hub ended, 3 none ran, 1 it did not end.
!macro EndRunningHub un
  Function ${un}EndRunningHub
    StrCpy $WasRunning 0
    ${Do}
      nsExec::Exec '"$R0" quit'
      Pop $0
      ${If} $0 == 0
        StrCpy $WasRunning 1
        Sleep 500  ; the ended process lets go of its files
        ${Break}
      ${ElseIf} $0 == 3
        ${Break}
      ${EndIf}
      ${If} ${Silent}
        SetErrorLevel 2
        Abort "${NAME} çalışıyor ve kapanmadı."
      ${EndIf}
      MessageBox MB_RETRYCANCEL|MB_ICONEXCLAMATION "${NAME} çalışıyor ve kapanmadı.$\r$\nBildirim alanındaki simgesinin menüsünden Çıkış'ı seçin, sonra Yeniden Dene'ye tıklayın." IDRETRY +2
      Abort "${NAME} çalışıyor ve kapanmadı."
    ${Loop}
  FunctionEnd
!macroend
!insertmacro EndRunningHub ""
!insertmacro EndRunningHub "un."

Function .onInit
  ${IfNot} ${RunningX64}
    MessageBox MB_ICONSTOP "${NAME} 64 bit Windows gerektirir."
    Abort
  ${EndIf}
  SetShellVarContext current
FunctionEnd

Section "Install"
  SetShellVarContext current
  InitPluginsDir
  File "/oname=$PLUGINSDIR\${EXE}" "${PROGRAM}"
  StrCpy $R0 "$PLUGINSDIR\${EXE}"
  Call EndRunningHub
  SetOutPath "$INSTDIR"
  File "/oname=${EXE}" "${PROGRAM}"
  WriteUninstaller "$INSTDIR\uninstall.exe"

  ; The entry opens the panel: it starts the hub, or a running hub shows its panel.
  CreateShortcut "$SMPROGRAMS\${NAME}.lnk" "$INSTDIR\${EXE}" "-open" "$INSTDIR\${EXE}" 0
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

  ; An upgrade leaves the hub running as it found it; a first silent install starts it with its
  ; panel open (with pages, the finish page does, when its box stays ticked).
  ${If} $WasRunning == 1
    Exec '"$INSTDIR\${EXE}"'
  ${ElseIf} ${Silent}
    Exec '"$INSTDIR\${EXE}" -open'
  ${EndIf}
SectionEnd

Section "Uninstall"
  SetShellVarContext current
  StrCpy $R0 "$INSTDIR\${EXE}"
  ${If} ${FileExists} "$R0"
    Call un.EndRunningHub
  ${EndIf}
  Delete "$SMPROGRAMS\${NAME}.lnk"
  DeleteRegValue HKCU "${RUN_KEY}" "VarnitelTavlo"
  DeleteRegKey HKCU "${UNINSTALL_KEY}"
  Delete "$INSTDIR\${EXE}"
  Delete "$INSTDIR\uninstall.exe"
  RMDir "$INSTDIR"

  ; The data folder and the stored sign-in stay unless the user asks (a silent uninstall keeps
  ; them: an update or a reinstall finds everything as it was).
  ${IfNot} ${Silent}
    MessageBox MB_YESNO|MB_ICONQUESTION|MB_DEFBUTTON2 \
      "Ayarlar, günlük ve oturum bilgisi de silinsin mi?$\r$\n($LOCALAPPDATA\VarnitelTavlo)" IDNO keep
    RMDir /r "$LOCALAPPDATA\VarnitelTavlo"
    nsExec::Exec 'cmdkey /delete:VarnitelTavlo/firebase_refresh_token'
    Pop $0
  keep:
  ${EndIf}
SectionEnd
