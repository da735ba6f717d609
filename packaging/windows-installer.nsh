; Included at the top of the installer's script (CPACK_NSIS_DEFINES).

!include LogicLib.nsh
!include WordFunc.nsh
!include WinMessages.nsh

; The licence (MIT) is shown for information: it asks nothing of a user who installs and
; runs the program, so the page goes on with Next instead of asking to agree.
!define MUI_LICENSEPAGE_BUTTON "$(^NextBtn)"
!define MUI_LICENSEPAGE_TEXT_BOTTOM "Kestrum is free software under this licence. It asks nothing of you to install and use Kestrum; it says what you may do with its copies. Click Next to continue."

; The program's folder on the PATH, so that a command prompt opened after the install finds
; kestrumctl.exe: the PATH of all users when the installer runs as an administrator, else
; the user's own; the uninstaller takes it out of either. A PATH that this installer cannot
; hold in one string (NSIS_MAX_STRLEN characters) is left alone: ReadRegStr gives an empty
; string for it, and writing that back with the folder would put the folder in place of
; the whole PATH. The installer says so, and the folder must then be added by hand.
!define KESTRUM_ALL_USERS_ENVIRONMENT "SYSTEM\CurrentControlSet\Control\Session Manager\Environment"

; KESTRUM_EDIT_PATH ROOT KEY SIGN: + adds $INSTDIR to the Path value of ROOT\KEY, - removes it.
!macro KESTRUM_EDIT_PATH ROOT KEY SIGN
  ; Whether the key has a Path at all ($R3 "1"): an error reading one that is there means
  ; it is too long.
  StrCpy $R3 ""
  StrCpy $R4 0
  ${Do}
    EnumRegValue $R5 ${ROOT} "${KEY}" $R4
    ${If} $R5 == "Path"  ; StrCmp, as LogicLib's ==, ignores case, as the registry does
      StrCpy $R3 "1"
    ${EndIf}
    IntOp $R4 $R4 + 1
  ${LoopUntil} $R5 == ""
  ClearErrors
  ReadRegStr $R0 ${ROOT} "${KEY}" "Path"
  StrCpy $R1 "$R0;$INSTDIR"
  StrLen $R1 $R1
  ${If} ${Errors}
  ${AndIf} $R3 == "1"
    StrCpy $R1 ${NSIS_MAX_STRLEN}
  ${EndIf}
  ${If} $R1 >= ${NSIS_MAX_STRLEN}
    DetailPrint "The PATH is too long for this installer to change: $INSTDIR is left as it is there."
    ${IfNot} ${Silent}
      MessageBox MB_OK|MB_ICONEXCLAMATION "The PATH is too long for this installer to change. To run kestrumctl from a command prompt, put $INSTDIR on the PATH (or take it off) yourself."
    ${EndIf}
  ${Else}
    ${WordAdd} "$R0" ";" "${SIGN}$INSTDIR" $R2
    ${If} "$R2" != "$R0"
      WriteRegExpandStr ${ROOT} "${KEY}" "Path" "$R2"
      SendMessage ${HWND_BROADCAST} ${WM_SETTINGCHANGE} 0 "STR:Environment" /TIMEOUT=5000
    ${EndIf}
  ${EndIf}
!macroend

Function KestrumAddToPath
  ${If} $SV_ALLUSERS == "AllUsers"
    !insertmacro KESTRUM_EDIT_PATH HKLM "${KESTRUM_ALL_USERS_ENVIRONMENT}" "+"
  ${Else}
    !insertmacro KESTRUM_EDIT_PATH HKCU "Environment" "+"
  ${EndIf}
FunctionEnd

Function un.KestrumRemoveFromPath
  !insertmacro KESTRUM_EDIT_PATH HKLM "${KESTRUM_ALL_USERS_ENVIRONMENT}" "-"
  !insertmacro KESTRUM_EDIT_PATH HKCU "Environment" "-"
FunctionEnd
