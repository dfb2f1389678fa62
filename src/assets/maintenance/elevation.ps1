# Starts the elevated side of an installation. The elevated process loads no
# script file: its whole command line is a small first stage that checks the
# account it runs as, reads the helpers from the work folder into memory,
# compares them with the digests taken when the program was built, and runs
# only the checked text. Anything running as the user could swap a file while
# the UAC prompt is open; a swapped helper is refused, not run as administrator.
# Loaded by windows.ps1 and install-appx-elevated.ps1 (both unelevated).

# name:sha256 of each helper the elevated side runs, in loading order; filled
# in at build time from the scripts as embedded (without a byte-order mark).
$QuorvelElevatedScripts = '@KESTRIVE_ELEVATED_SCRIPTS@'
# CreateProcess takes at most 32767 UTF-16 units, the terminating zero included.
$QuorvelCommandLineLimit = 32766
# The modules the helpers' commands come from, each imported from the folder
# of the running PowerShell; one that this Windows lacks is left out.
$QuorvelSystemModules = @('Microsoft.PowerShell.Management', 'Microsoft.PowerShell.Utility', 'Microsoft.PowerShell.Security',
    'CimCmdlets', 'Appx')

# The meanings of common Windows errors, filled in at build time as
# "0x<8 hex digits>=text;...".
$QuorvelWindowsErrors = '@KESTRIVE_WINDOWS_ERRORS@'

# "Windows 错误：0x80073CF3（meaning）" for a Windows error (a negative exit
# code); the meaning only where it is known.
function Get-QuorvelWindowsErrorText {
    param([int]$Code)
    $hex = '0x' + $Code.ToString('X8')
    foreach ($row in $QuorvelWindowsErrors.Split(';')) {
        $pair = $row.Split('=')
        if ($pair.Count -eq 2 -and $pair[0] -ceq $hex) { return 'Windows 错误：' + $hex + '（' + $pair[1] + '）' }
    }
    return 'Windows 错误：' + $hex
}

function ConvertTo-QuorvelLiteral {
    param([string]$Value)
    # Also doubles the typographic quotes that PowerShell reads as quotes.
    return "'" + [System.Management.Automation.Language.CodeGeneration]::EscapeSingleQuotedStringContent($Value) + "'"
}

# The first stage. An elevated PowerShell builds its environment from the
# registry, the user's own variables included: before anything is looked up by
# name, modules load only from the system's folder and programs only from the
# system folders. Then the account, before anything is read; then each helper
# read once, its bytes checked and the same bytes run. Call is the command that
# does the work, its result the process's exit code.
function New-QuorvelFirstStage {
    param([string]$Sid, [string]$Folder, [string]$Call)
    $scripts = @(foreach ($entry in $QuorvelElevatedScripts.Split(';')) {
            $pair = $entry.Split(':')
            '@(' + (ConvertTo-QuorvelLiteral $pair[0]) + ', ' + (ConvertTo-QuorvelLiteral $pair[1]) + ')'
        }) -join ', '
    $modules = @($QuorvelSystemModules | ForEach-Object { ConvertTo-QuorvelLiteral $_ }) -join ', '
    return @"
`$PSModuleAutoLoadingPreference = 'None'
`$ErrorActionPreference = 'Stop'
`$env:PSModulePath = [System.IO.Path]::Combine(`$PSHOME, 'Modules')
`$system = [System.Environment]::SystemDirectory
`$env:Path = `$system + ';' + [System.Environment]::GetFolderPath([System.Environment+SpecialFolder]::Windows) + ';' + [System.IO.Path]::Combine(`$system, 'Wbem') + ';' + `$PSHOME
`$me = [System.Security.Principal.WindowsIdentity]::GetCurrent()
if (`$me.User.Value -cne $(ConvertTo-QuorvelLiteral $Sid)) { exit $script:QuorvelExitUserMismatch }
if (-not [System.Security.Principal.WindowsPrincipal]::new(`$me).IsInRole([System.Security.Principal.WindowsBuiltInRole]::Administrator)) { exit $script:QuorvelExitNotElevated }
foreach (`$module in @($modules)) {
    `$manifest = [System.IO.Path]::Combine(`$PSHOME, 'Modules', `$module, `$module + '.psd1')
    if ([System.IO.File]::Exists(`$manifest)) { Import-Module -Name `$manifest }
}
try {
    `$sha = [System.Security.Cryptography.SHA256]::Create()
    `$utf8 = [System.Text.UTF8Encoding]::new(`$false, `$true)
    `$blocks = foreach (`$helper in @($scripts)) {
        `$bytes = [System.IO.File]::ReadAllBytes([System.IO.Path]::Combine($(ConvertTo-QuorvelLiteral $Folder), `$helper[0]))
        `$skip = 0
        if (`$bytes.Length -ge 3 -and `$bytes[0] -eq 0xEF -and `$bytes[1] -eq 0xBB -and `$bytes[2] -eq 0xBF) { `$skip = 3 }
        `$digest = [System.BitConverter]::ToString(`$sha.ComputeHash(`$bytes, `$skip, `$bytes.Length - `$skip)).Replace('-', '').ToLowerInvariant()
        if (`$digest -cne `$helper[1]) { exit $script:QuorvelExitScriptsRefused }
        [ScriptBlock]::Create(`$utf8.GetString(`$bytes, `$skip, `$bytes.Length - `$skip))
    }
} catch {
    exit $script:QuorvelExitScriptsRefused
}
foreach (`$block in `$blocks) { . `$block }
# The call's last output is the exit code; stray output before it is not.
exit ([int]@($Call)[-1])
"@
}

# File name and arguments of the elevated Windows PowerShell, and the command
# line they make; an error when that line is too long to be started.
function New-QuorvelElevatedCommand {
    param([string]$PowerShell, [string]$FirstStage)
    $encoded = [System.Convert]::ToBase64String([System.Text.Encoding]::Unicode.GetBytes($FirstStage))
    $arguments = '-NoLogo -NoProfile -NonInteractive -EncodedCommand ' + $encoded
    $line = '"' + $PowerShell + '" ' + $arguments
    if ($line.Length -gt $QuorvelCommandLineLimit) {
        throw 'QUORVEL_UAC_LAUNCH_FAILED: 无法启动管理员安装进程，请检查 Windows 授权和安全软件提示。'
    }
    return @{ FileName = $PowerShell; Arguments = $arguments; Line = $line }
}

function Start-QuorvelRunAs {
    param([System.Diagnostics.ProcessStartInfo]$StartInfo)
    return [System.Diagnostics.Process]::Start($StartInfo)
}

# Starts the first stage elevated. Outcome "Started" with the process (its
# handle held, so the exit code stays readable), "Cancelled" when the user
# answered No on the UAC prompt, "Failed" for any other start failure.
function Start-QuorvelElevated {
    param([string]$PowerShell, [string]$FirstStage)
    $command = New-QuorvelElevatedCommand -PowerShell $PowerShell -FirstStage $FirstStage
    $start = New-Object System.Diagnostics.ProcessStartInfo
    $start.FileName = $command.FileName
    $start.Arguments = $command.Arguments
    $start.UseShellExecute = $true
    $start.Verb = 'runas'
    try {
        $process = Start-QuorvelRunAs -StartInfo $start
    } catch {
        # .NET reports a declined prompt as Win32Exception 1223, which
        # PowerShell hands on inside a MethodInvocationException.
        if (Test-QuorvelErrorCode $_ -Win32 1223 -HResult ([int]-2147023673)) { return @{ Outcome = 'Cancelled'; Process = $null } }
        return @{ Outcome = 'Failed'; Process = $null }
    }
    if ($null -eq $process) { return @{ Outcome = 'Failed'; Process = $null } }
    $null = $process.Handle
    return @{ Outcome = 'Started'; Process = $process }
}
