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

function ConvertTo-QuorvelLiteral {
    param([string]$Value)
    # Also doubles the typographic quotes that PowerShell reads as quotes.
    return "'" + [System.Management.Automation.Language.CodeGeneration]::EscapeSingleQuotedStringContent($Value) + "'"
}

# The first stage: account first, before anything is read; then each helper
# read once, its bytes checked and the same bytes run. Call is the command
# that does the work, its result the process's exit code.
function New-QuorvelFirstStage {
    param([string]$Sid, [string]$Folder, [string]$Call)
    $scripts = @(foreach ($entry in $QuorvelElevatedScripts.Split(';')) {
            $pair = $entry.Split(':')
            '@(' + (ConvertTo-QuorvelLiteral $pair[0]) + ', ' + (ConvertTo-QuorvelLiteral $pair[1]) + ')'
        }) -join ', '
    return @"
`$ErrorActionPreference = 'Stop'
`$me = [System.Security.Principal.WindowsIdentity]::GetCurrent()
`$admin = (New-Object System.Security.Principal.WindowsPrincipal(`$me)).IsInRole([System.Security.Principal.WindowsBuiltInRole]::Administrator)
if (`$me.User.Value -cne $(ConvertTo-QuorvelLiteral $Sid)) { exit $script:QuorvelExitUserMismatch }
if (-not `$admin) { exit $script:QuorvelExitNotElevated }
try {
    `$sha = [System.Security.Cryptography.SHA256]::Create()
    `$utf8 = New-Object System.Text.UTF8Encoding(`$false, `$true)
    `$blocks = foreach (`$helper in @($scripts)) {
        `$bytes = [System.IO.File]::ReadAllBytes([System.IO.Path]::Combine($(ConvertTo-QuorvelLiteral $Folder), `$helper[0]))
        `$skip = 0
        if (`$bytes.Length -ge 3 -and `$bytes[0] -eq 0xEF -and `$bytes[1] -eq 0xBB -and `$bytes[2] -eq 0xBF) { `$skip = 3 }
        `$digest = -join (`$sha.ComputeHash(`$bytes, `$skip, `$bytes.Length - `$skip) | ForEach-Object { `$_.ToString('x2') })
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
