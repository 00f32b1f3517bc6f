; Read by the installer's .onInit first. A folder holding a space reaches the installer quoted
; when PowerShell or a script passes it ("/D=C:\Programy\Korvel Hala 2"), and NSIS takes /D= only
; unquoted: it would install into the default folder instead, silently. The quoted form is
; taken here.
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
