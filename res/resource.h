// Resource numbers of Kestrum.exe.
#ifndef KESTRUM_RESOURCE_H
#define KESTRUM_RESOURCE_H

#define IDD_KESTRUM_DIALOG      102
#define IDR_MAINFRAME           128

#define IDC_COMBO_PRODUCT_ID    1000
// The four numbers of each group follow one another in the order 1 to 4, so IDC_HIGH1 + 2 is
// IDC_HIGH3. Keep that order when adding controls, and give no number twice within the dialog.
#define IDC_HIGH1               1001
#define IDC_HIGH2               1002
#define IDC_HIGH3               1003
#define IDC_HIGH4               1004
#define IDC_LOW1                1005
#define IDC_LOW2                1006
#define IDC_LOW3                1007
#define IDC_LOW4                1008
#define IDC_BLINK1              1009
#define IDC_BLINK2              1010
#define IDC_BLINK3              1011
#define IDC_BLINK4              1012
#define IDC_HIGH_TIME1          1013
#define IDC_HIGH_TIME2          1014
#define IDC_HIGH_TIME3          1015
#define IDC_HIGH_TIME4          1016
#define IDC_LOW_TIME1           1017
#define IDC_LOW_TIME2           1018
#define IDC_LOW_TIME3           1019
#define IDC_LOW_TIME4           1020
#define IDC_SEARCH              1021
#define IDC_INPUT_REQUEST       1022
#define IDC_OUTPUT_RESET        1023
#define IDC_FUNCTION_CALL       1026
#define IDC_RETURN_VALUE        1027

#ifndef IDC_STATIC
// Shared by controls that need no number of their own. The guard is there because a Windows
// resource header may already have defined it.
#define IDC_STATIC              (-1)
#endif

#endif
