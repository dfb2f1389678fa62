# Tells running programs (Explorer above all, which starts the apps) that the
# user's environment variables changed, so that a new Path or CODEX_CLI_PATH
# reaches what they start next without signing out.

function Invoke-QuorvelSettingChange {
    if (-not ('Quorvel.EnvironmentBroadcast' -as [type])) {
        Add-Type -Namespace Quorvel -Name EnvironmentBroadcast -MemberDefinition @'
[DllImport("user32.dll", SetLastError = true, CharSet = CharSet.Unicode)]
public static extern IntPtr SendMessageTimeout(IntPtr hWnd, uint Msg, UIntPtr wParam, string lParam,
    uint fuFlags, uint uTimeout, out UIntPtr lpdwResult);
'@
    }
    $result = [UIntPtr]::Zero
    # HWND_BROADCAST, WM_SETTINGCHANGE, SMTO_ABORTIFHUNG, 5 seconds.
    $sent = [Quorvel.EnvironmentBroadcast]::SendMessageTimeout([IntPtr]0xFFFF, 0x001A, [UIntPtr]::Zero, 'Environment',
        2, 5000, [ref]$result)
    return $sent -ne [IntPtr]::Zero
}

function Send-EnvironmentUpdate {
    $sent = $false
    try { $sent = Invoke-QuorvelSettingChange } catch { $sent = $false }
    if (-not $sent) {
        Write-Warn 'Environment notification timed out. Sign out of Windows and sign back in before opening Codex.'
    }
}
