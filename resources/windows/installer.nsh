; Korvel's additions to CPack's installer script, included before its .onInit. The script
; defines KORVEL_VERSION, KORVEL_VENDOR, KORVEL_COPYRIGHT, KORVEL_UNINSTALLER (the
; uninstaller's file name) and KORVEL_UNINSTALL_KEY (the entry under HKLM's Uninstall key)
; before it includes this.

!include FileFunc.nsh

; The installer's version record (Properties, Details). The uninstaller is written from the
; same header, so it carries it too: its description names both.
VIProductVersion "${KORVEL_VERSION}"
VIFileVersion "${KORVEL_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductName" "Korvel"
VIAddVersionKey /LANG=${LANG_ENGLISH} "ProductVersion" "${KORVEL_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileVersion" "${KORVEL_VERSION}"
VIAddVersionKey /LANG=${LANG_ENGLISH} "FileDescription" "Korvel ${KORVEL_VERSION} setup and removal"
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

; The folder an earlier install is in, from its UninstallString (quoted or not): an upgrade
; goes there unless /D names another, so that scripts and shortcuts calling it keep working.
Var KorvelEarlierFolder
Function KorvelFindEarlierFolder
  Push $0
  Push $1
  StrCpy $0 $KorvelEarlierUninstaller
  StrCpy $1 $0 1 0
  StrCmp $1 '"' 0 unquoted_start
    StrCpy $0 $0 "" 1
  unquoted_start:
  StrCpy $1 $0 1 -1
  StrCmp $1 '"' 0 unquoted_end
    StrCpy $0 $0 -1
  unquoted_end:
  StrLen $1 "\${KORVEL_UNINSTALLER}"
  StrCpy $KorvelEarlierFolder $0 -$1
  Pop $1
  Pop $0
FunctionEnd

; Setup started over an earlier install: one install at a time, so the question is only
; whether to replace it. "No" leaves it as it is and ends setup, never a second copy beside
; it. Runs in .onInit, before any page, with the earlier UninstallString in $0.
Function KorvelAskReplace
  Push $1
  StrCpy $KorvelEarlierUninstaller $0
  Call KorvelFindEarlierFolder
  ; /D (quoted or not) has set $INSTDIR by now; otherwise it is still the default.
  StrCmp $INSTDIR "${KORVEL_DEFAULT_DIR}" 0 chosen
    StrCpy $INSTDIR $KorvelEarlierFolder
  chosen:
  ReadRegStr $1 HKLM "${KORVEL_UNINSTALL_KEY}" "DisplayVersion"
  MessageBox MB_YESNO|MB_ICONQUESTION "Korvel $1 is installed in $KorvelEarlierFolder.$\n$\n\
Replace it with Korvel ${KORVEL_VERSION}? Its folder and Start-menu folder are kept unless \
you choose others.$\n$\n\
No leaves it as it is and ends setup." /SD IDYES IDYES replace
    Quit
  replace:
  Pop $1
FunctionEnd

; The highest folder of $INSTDIR that does not exist yet, which the install makes, so that
; uninstalling takes away an empty C:\Narzędzia it made for C:\Narzędzia\Hala, and nothing
; that was there before.
Var KorvelMadeFolder
Function KorvelNoteMadeFolder
  Push $0
  StrCpy $KorvelMadeFolder ""
  StrCpy $0 $INSTDIR
  up:
    IfFileExists "$0\*.*" found
    StrCpy $KorvelMadeFolder $0
    ${GetParent} $0 $0
    StrCmp $0 "" found up
  found:
  Pop $0
FunctionEnd

; Removes the empty folders from $INSTDIR's parent up to $KorvelMadeFolder, the highest one
; the install made.
!macro KorvelRemoveMadeParents UN
Function ${UN}KorvelRemoveMadeParents
  Push $0
  Push $1
  Push $2
  StrCmp $KorvelMadeFolder "" done
  StrLen $1 $KorvelMadeFolder
  StrCpy $0 $INSTDIR
  up:
    StrCmp $0 $KorvelMadeFolder done
    ${${UN}GetParent} $0 $0
    StrLen $2 $0
    IntCmp $2 $1 0 done
    ClearErrors
    RMDir $0
    IfErrors done up
  done:
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
!macroend
!insertmacro KorvelRemoveMadeParents ""
!insertmacro KorvelRemoveMadeParents "un."

; Runs the earlier install's uninstaller in place, where it cannot remove itself, then removes
; it and its folder, and the empty folders above it that it had made: the new install may go
; elsewhere. The Start-menu folder the earlier install used is read first, since its
; uninstaller takes that registry value away, and a silent install over it would otherwise
; fall back to the default folder; so is the folder it made.
Function KorvelRemoveEarlier
  StrCmp $KorvelEarlierUninstaller "" done
  StrCmp $STARTMENU_FOLDER "" 0 folder_known
    !insertmacro MUI_STARTMENU_GETFOLDER Application $STARTMENU_FOLDER
  folder_known:
  Push $1
  StrCpy $1 $INSTDIR
  StrCpy $INSTDIR $KorvelEarlierFolder
  ReadRegStr $KorvelMadeFolder HKLM "${KORVEL_UNINSTALL_KEY}" "KorvelMadeFolder"
  DetailPrint "Removing the earlier install in $KorvelEarlierFolder"
  ClearErrors
  ExecWait '"$KorvelEarlierFolder\${KORVEL_UNINSTALLER}" /S _?=$KorvelEarlierFolder'
  IfErrors failed
  Delete "$KorvelEarlierFolder\${KORVEL_UNINSTALLER}"
  RMDir "$KorvelEarlierFolder"
  Call KorvelRemoveMadeParents
  StrCpy $INSTDIR $1
  Pop $1
  done:
  Return
  failed:
  MessageBox MB_OK|MB_ICONSTOP "The earlier install in $KorvelEarlierFolder could not be removed." /SD IDOK
  Abort
FunctionEnd

; Read before the uninstall entry goes.
Function un.KorvelReadMadeFolder
  ReadRegStr $KorvelMadeFolder SHCTX "${KORVEL_UNINSTALL_KEY}" "KorvelMadeFolder"
FunctionEnd


; The command an administrator's script runs to uninstall, into $0: it must return once
; everything is gone. NSIS's uninstaller started plainly runs from a copy in the temporary
; folder and returns at once; run in place (_?=, last on its line and unquoted) it waits, but
; cannot delete its own file. So cmd runs it in place and then removes that file, the folder,
; and the empty folders above it that the install made. In the unquoted folder, cmd's own
; characters are escaped.
Function KorvelQuietUninstallString
  Push $1
  Push $2
  Push $3
  StrCpy $1 ""
  StrCpy $2 0
  escape:
    StrCpy $3 $INSTDIR 1 $2
    StrCmp $3 "" escaped
    StrCmp $3 "&" caret
    StrCmp $3 "^" caret
    StrCmp $3 "(" caret
    StrCmp $3 ")" caret
    StrCmp $3 "<" caret
    StrCmp $3 ">" caret
    StrCmp $3 "|" caret plain
    caret:
    StrCpy $1 "$1^"
    plain:
    StrCpy $1 "$1$3"
    IntOp $2 $2 + 1
    Goto escape
  escaped:
  StrCpy $0 '"$SYSDIR\cmd.exe" /d /s /c ""$INSTDIR\${KORVEL_UNINSTALLER}" /S _?=$1&& del "$INSTDIR\${KORVEL_UNINSTALLER}"&& rmdir "$INSTDIR"'
  StrCmp $KorvelMadeFolder "" done
  StrCpy $1 $INSTDIR
  StrLen $3 $KorvelMadeFolder
  up:
    StrCmp $1 $KorvelMadeFolder done
    ${GetParent} $1 $1
    StrLen $2 $1
    IntCmp $2 $3 0 done
    StrCpy $0 '$0&& rmdir "$1"'
    Goto up
  done:
  StrCpy $0 '$0"'
  Pop $3
  Pop $2
  Pop $1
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
  Call KorvelQuietUninstallString
  WriteRegStr SHCTX "${KORVEL_UNINSTALL_KEY}" "QuietUninstallString" $0
  WriteRegStr SHCTX "${KORVEL_UNINSTALL_KEY}" "KorvelMadeFolder" $KorvelMadeFolder
  Pop $2
  Pop $1
  Pop $0
FunctionEnd
