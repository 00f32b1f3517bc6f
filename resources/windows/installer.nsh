; Korvel's additions to CPack's installer script, included before its .onInit. The script
; defines KORVEL_VERSION, KORVEL_VENDOR, KORVEL_COPYRIGHT, KORVEL_UNINSTALLER (the
; uninstaller's file name) and KORVEL_UNINSTALL_KEY (the entry under HKLM's Uninstall key)
; before it includes this.

!include FileFunc.nsh

; The installer's version record (Properties, Details). The uninstaller is written from the
; same header, so it carries it too.
VIProductVersion "${KORVEL_VERSION}"
VIFileVersion "${KORVEL_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Korvel"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${KORVEL_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${KORVEL_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Korvel ${KORVEL_VERSION} setup"
VIAddVersionKey /LANG=${LANG_ENGLISH} "CompanyName" "${KORVEL_VENDOR}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "LegalCopyright" "${KORVEL_COPYRIGHT}"

; The earlier install's uninstaller (its UninstallString), when the user agreed in .onInit to
; remove it. It runs only from the install section, once the user has gone through the wizard:
; cancelling the wizard must leave the earlier install as it was.
Var KorvelEarlierUninstaller

; A folder holding a space reaches the installer quoted when PowerShell or a script passes it
; ("/D=C:\Programy\Korvel Hala 2"), and NSIS takes /D= only unquoted: it would install into the
; default folder instead, silently. The quoted form is taken here, first thing in .onInit.
Function KorvelQuotedInstallDir
  Push $0
  Push $1
  Push $2
  StrCpy $0 0
  find:
    StrCpy $1 $CMDLINE 4 $0
    StrCmp $1 "" done
    StrCmp $1 '"/D=' found
    IntOp $0 $0 + 1
    Goto find
  found:
    IntOp $0 $0 + 4
    StrCpy $1 $CMDLINE "" $0
    StrCpy $2 0
  closing:
    StrCpy $0 $1 1 $2
    StrCmp $0 "" take
    StrCmp $0 '"' take
    IntOp $2 $2 + 1
    Goto closing
  take:
    StrCpy $1 $1 $2
    StrCmp $1 "" done
    StrCpy $INSTDIR $1
  done:
  Pop $2
  Pop $1
  Pop $0
FunctionEnd

; Runs the earlier install's uninstaller in place, where it cannot remove itself, then removes
; it and its folder: the new install may go elsewhere. The Start-menu folder the earlier
; install used is read first, since its uninstaller takes that registry value away, and a
; silent install over it would otherwise fall back to the default folder.
Function KorvelRemoveEarlier
  StrCmp $KorvelEarlierUninstaller "" done
  StrCmp $STARTMENU_FOLDER "" 0 +2
    !insertmacro MUI_STARTMENU_GETFOLDER Application $STARTMENU_FOLDER
  Push $0
  Push $2
  Push $3
  StrCpy $0 $KorvelEarlierUninstaller
  StrCpy $2 $0 1 0
  StrCmp $2 '"' 0 +2
    StrCpy $0 $0 "" 1
  StrCpy $2 $0 1 -1
  StrCmp $2 '"' 0 +2
    StrCpy $0 $0 -1
  StrLen $2 "\${KORVEL_UNINSTALLER}"
  StrCpy $3 $0 -$2
  DetailPrint "Removing the earlier install in $3"
  ClearErrors
  ExecWait '"$0" /S _?=$3'
  IfErrors failed
  Delete "$0"
  RMDir "$3"
  Pop $3
  Pop $2
  Pop $0
  done:
  Return
  failed:
  MessageBox MB_OK|MB_ICONSTOP "The earlier install in $3 could not be removed." /SD IDOK
  Abort
FunctionEnd

; What CPack's uninstall entry lacks or writes in the wrong type: Windows reads NoModify and
; NoRepair as DWORDs, shows EstimatedSize (in KiB) and opens InstallLocation.
Function KorvelCompleteUninstallEntry
  Push $0
  Push $1
  Push $2
  WriteRegStr SHCTX "${KORVEL_UNINSTALL_KEY}" "InstallLocation" "$INSTDIR"
  WriteRegDWORD SHCTX "${KORVEL_UNINSTALL_KEY}" "NoModify" 1
  WriteRegDWORD SHCTX "${KORVEL_UNINSTALL_KEY}" "NoRepair" 1
  ${GetSize} "$INSTDIR" "/S=0K" $0 $1 $2
  WriteRegDWORD SHCTX "${KORVEL_UNINSTALL_KEY}" "EstimatedSize" $0
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
