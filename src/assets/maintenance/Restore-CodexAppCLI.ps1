# Points the Codex desktop app at the newest working Codex command-line build
# through the user variable CODEX_CLI_PATH, keeping a backup record of the value
# it replaces. -CliPath sets a given executable, -RestoreBackup puts back the
# value of such a record, -Preview only shows what would be done. -ActionId and
# -Sequence name the program's action that runs it, kept in the new record.
# Runs inside the "redirect" maintenance action, in the same session, so it
# always ends with an explicit exit code.
[CmdletBinding(DefaultParameterSetName = 'Automatic')]
param(
    [Parameter(ParameterSetName = 'CliPath', Mandatory = $true)][string]$CliPath,
    [Parameter(ParameterSetName = 'RestoreBackup', Mandatory = $true)][string]$RestoreBackup,
    [switch]$Preview,
    [ValidatePattern('^[0-9a-f]{32}$')][string]$ActionId,
    [long]$Sequence
)

$ErrorActionPreference = 'Stop'
$incompatibleBackup = 'This is not a compatible Codex runtime backup.'

# The user-level value lives in the registry; these two are the only places
# that touch it.
function Get-CodexUserSetting {
    return [Environment]::GetEnvironmentVariable('CODEX_CLI_PATH', 'User')
}

function Set-CodexUserSetting {
    param($Value)
    Set-CodexVariable $Value 'User'
}

# No value removes the variable; PowerShell would pass $null on as "".
function Set-CodexVariable {
    param($Value, [string]$Target)
    if ($null -eq $Value) {
        [Environment]::SetEnvironmentVariable('CODEX_CLI_PATH', [NullString]::Value, $Target)
    } else {
        [Environment]::SetEnvironmentVariable('CODEX_CLI_PATH', $Value, $Target)
    }
}

# The settings-changed broadcast itself is shared with the other maintenance
# scripts; this script warns on the warning stream, as it also runs alone.
. (Join-Path $PSScriptRoot 'environment-notification.ps1')

# True when every top-level window took the settings-changed message in time.
function Invoke-CodexSettingBroadcast {
    return Invoke-QuorvelSettingChange
}

function Send-CodexSettingUpdate {
    if (-not (Invoke-CodexSettingBroadcast)) {
        Write-Warning 'Environment notification timed out. Sign out of Windows and sign back in before opening Codex.'
    }
}

# Path.Combine rather than Join-Path: a command-path entry on a drive that does
# not exist must not stop the search.
function Join-CodexPath {
    param([string]$Base, [string[]]$Parts)
    if ([string]::IsNullOrWhiteSpace($Base)) { return $null }
    try {
        $path = $Base
        foreach ($part in $Parts) { $path = [System.IO.Path]::Combine($path, $part) }
        return $path
    } catch {
        return $null
    }
}

function Get-CommandPathFolders {
    $folders = @()
    if ([string]::IsNullOrEmpty($env:PATH)) { return $folders }
    foreach ($entry in $env:PATH.Split([System.IO.Path]::PathSeparator)) {
        $folder = $entry.Trim().Trim('"')
        if ($folder) { $folders += $folder }
    }
    return $folders
}

function Get-ProfileFolder {
    if ($env:USERPROFILE) { return $env:USERPROFILE }
    return [Environment]::GetFolderPath('UserProfile')
}

function Get-CodexCandidates {
    $found = @()
    foreach ($folder in Get-CommandPathFolders) { $found += Join-CodexPath $folder @('codex.exe') }
    $found += Get-CodexUserSetting
    $found += $env:CODEX_CLI_PATH
    $userProfile = Get-ProfileFolder
    $found += Join-CodexPath $userProfile @('.codex', 'cli', 'codex.exe')
    $found += Join-CodexPath $userProfile @('.local', 'bin', 'codex.exe')
    $found += Join-CodexPath $userProfile @('scoop', 'apps', 'codex', 'current', 'codex.exe')
    $found += Join-CodexPath $env:LOCALAPPDATA @('Programs', 'Codex', 'codex.exe')

    # npm keeps the native build under the package's vendor folders, either in
    # the package itself or in its per-architecture optional dependency.
    $prefixes = @()
    foreach ($folder in Get-CommandPathFolders) {
        foreach ($name in @('codex.exe', 'codex.cmd', 'node.exe', 'npm.cmd')) {
            $file = Join-CodexPath $folder @($name)
            if ($file -and [System.IO.File]::Exists($file)) { $prefixes += $folder }
        }
    }
    $prefixes += Join-CodexPath $env:APPDATA @('npm')
    $nodeFolder = Join-CodexPath $env:LOCALAPPDATA @('Programs', 'nodejs')
    $prefixes += $nodeFolder
    $prefixes += Join-CodexPath $env:LOCALAPPDATA @('Volta', 'tools', 'image', 'packages', '@openai', 'codex')
    $prefixes += $env:NPM_CONFIG_PREFIX
    foreach ($parent in @($nodeFolder, $env:NVM_HOME)) {
        if ($parent -and [System.IO.Directory]::Exists($parent)) {
            try { $prefixes += [System.IO.Directory]::GetDirectories($parent) } catch { }
        }
    }
    foreach ($prefix in $prefixes) {
        $vendors = @(Join-CodexPath $prefix @('node_modules', '@openai', 'codex', 'vendor'))
        foreach ($arch in @('x64', 'arm64')) {
            $vendors += Join-CodexPath $prefix @('node_modules', '@openai', 'codex', 'node_modules', '@openai', "codex-win32-$arch", 'vendor')
            $vendors += Join-CodexPath $prefix @('node_modules', '@openai', "codex-win32-$arch", 'vendor')
        }
        foreach ($vendor in $vendors) {
            if (-not $vendor -or -not [System.IO.Directory]::Exists($vendor)) { continue }
            $found += @(Get-ChildItem -LiteralPath $vendor -Recurse -File -Filter 'codex.exe' -ErrorAction SilentlyContinue |
                ForEach-Object { $_.FullName })
        }
    }
    return Select-ExistingExecutables $found
}

# Full paths of the existing ".exe" files among the given ones, first
# occurrence kept, compared without regard to case.
function Select-ExistingExecutables {
    param([object[]]$Paths)
    $seen = New-Object 'System.Collections.Generic.HashSet[string]' ([System.StringComparer]::OrdinalIgnoreCase)
    $kept = @()
    foreach ($path in $Paths) {
        if ([string]::IsNullOrWhiteSpace([string]$path)) { continue }
        try { $full = [System.IO.Path]::GetFullPath([string]$path) } catch { continue }
        if ([System.IO.Path]::GetExtension($full) -ne '.exe') { continue }
        if (-not [System.IO.File]::Exists($full)) { continue }
        if ($seen.Add($full)) { $kept += $full }
    }
    return $kept
}

# Runs "<exe> --version" hidden with an 8-second limit and parses the answer.
function Get-CodexVersion {
    param([string]$Path)
    $start = New-Object System.Diagnostics.ProcessStartInfo
    $start.FileName = $Path
    $start.Arguments = '--version'
    $start.UseShellExecute = $false
    $start.CreateNoWindow = $true
    $start.RedirectStandardOutput = $true
    $start.RedirectStandardError = $true
    $process = [System.Diagnostics.Process]::Start($start)
    try {
        # Both pipes are drained at once so a chatty build cannot block on a full one.
        $output = $process.StandardOutput.ReadToEndAsync()
        $errors = $process.StandardError.ReadToEndAsync()
        $watch = [System.Diagnostics.Stopwatch]::StartNew()
        $exited = $process.WaitForExit(8000)
        if ($exited) {
            $left = [Math]::Max(0, 8000 - [int]$watch.ElapsedMilliseconds)
            $exited = [System.Threading.Tasks.Task]::WaitAll(@($output, $errors), $left)
        }
        if (-not $exited) {
            try { $process.Kill() } catch { }
            throw 'Version check timed out.'
        }
        $process.WaitForExit()
        $pattern = '(?m)^codex-cli (\d+\.\d+\.\d+)(?:-([0-9A-Za-z.-]+))?(?:\+[0-9A-Za-z.-]+)?\s*$'
        $match = [regex]::Match($output.Result, $pattern)
        if ($process.ExitCode -ne 0 -or -not $match.Success) {
            throw 'The executable did not report a valid Codex CLI version.'
        }
        return [pscustomobject]@{
            Text       = $match.Value.Trim().Substring('codex-cli '.Length)
            Base       = $match.Groups[1].Value.Split('.')
            PreRelease = $match.Groups[2].Value
        }
    } finally {
        $process.Dispose()
    }
}

# Digit strings of any length: longer is larger once leading zeros are gone.
function Compare-Digits {
    param([string]$Left, [string]$Right)
    if ($Left.Length -ne $Right.Length) { return [Math]::Sign($Left.Length - $Right.Length) }
    return [Math]::Sign([string]::CompareOrdinal($Left, $Right))
}

function Compare-CodexVersion {
    param($Left, $Right)
    for ($i = 0; $i -lt 3; $i++) {
        $order = Compare-Digits $Left.Base[$i].TrimStart('0') $Right.Base[$i].TrimStart('0')
        if ($order -ne 0) { return $order }
    }
    if ([string]::Equals($Left.PreRelease, $Right.PreRelease, [System.StringComparison]::Ordinal)) { return 0 }
    if (-not $Left.PreRelease) { return 1 }
    if (-not $Right.PreRelease) { return -1 }
    $leftParts = $Left.PreRelease.Split('.')
    $rightParts = $Right.PreRelease.Split('.')
    $shared = [Math]::Min($leftParts.Count, $rightParts.Count)
    for ($i = 0; $i -lt $shared; $i++) {
        $leftNumeric = $leftParts[$i] -match '^[0-9]+$'
        $rightNumeric = $rightParts[$i] -match '^[0-9]+$'
        if ($leftNumeric -and $rightNumeric) {
            $order = Compare-Digits $leftParts[$i] $rightParts[$i]
        } elseif ($leftNumeric) {
            $order = -1
        } elseif ($rightNumeric) {
            $order = 1
        } else {
            $order = [Math]::Sign([string]::CompareOrdinal($leftParts[$i], $rightParts[$i]))
        }
        if ($order -ne 0) { return $order }
    }
    return [Math]::Sign($leftParts.Count - $rightParts.Count)
}

function Select-NewestCodex {
    param([string[]]$Candidates)
    $best = $null
    $bestVersion = $null
    foreach ($candidate in $Candidates) {
        try {
            $version = Get-CodexVersion $candidate
        } catch {
            Write-Warning ('Skipping ' + $candidate + ': ' + $_.Exception.Message)
            continue
        }
        Write-Host ('Found ' + $version.Text + ': ' + $candidate)
        if ($null -eq $best -or (Compare-CodexVersion $version $bestVersion) -gt 0) {
            $best = $candidate
            $bestVersion = $version
        }
    }
    if ($null -eq $best) {
        throw 'No working Codex CLI found. Install or update the CLI, or pass -CliPath with its native codex.exe path.'
    }
    return $best
}

function Read-RuntimeBackup {
    param([string]$Path)
    $text = [System.IO.File]::ReadAllText($Path)
    # pwsh would unwrap a one-element array into a record.
    if (-not $text.TrimStart().StartsWith('{')) { throw $incompatibleBackup }
    try { $record = $text | ConvertFrom-Json } catch { throw $incompatibleBackup }
    if ($record -isnot [System.Management.Automation.PSCustomObject]) { throw $incompatibleBackup }
    $value = $record.PSObject.Properties['value']
    $schema = $record.PSObject.Properties['schemaVersion']
    $compatible = $null -ne $value -and ($null -eq $value.Value -or $value.Value -is [string]) -and
        $null -ne $schema -and ($schema.Value -is [int] -or $schema.Value -is [long]) -and ($schema.Value -eq 1 -or ($schema.Value -eq 2 -and $record.actionId -is [string])) -and
        $record.variable -is [string] -and $record.variable -ceq 'CODEX_CLI_PATH' -and
        $record.scope -is [string] -and $record.scope -ceq 'User'
    if (-not $compatible) { throw $incompatibleBackup }
    return $value.Value
}

function Show-Value {
    param($Value)
    if ($null -eq $Value) { return '(not set)' }
    return $Value
}

function Write-RuntimeBackup {
    param($Previous, $Replacement)
    $folder = Join-CodexPath (Get-ProfileFolder) @('.codex', 'repair-backups', 'runtime-switch')
    [void][System.IO.Directory]::CreateDirectory($folder)
    $now = Get-Date
    $name = $now.ToString('yyyyMMdd-HHmmss') + '-' + [guid]::NewGuid().ToString('N') + '.json'
    $record = [ordered]@{
        schemaVersion = 1
        variable      = 'CODEX_CLI_PATH'
        scope         = 'User'
        value         = $Previous
        replacement   = $Replacement
        createdAt     = $now.ToString('o')
    }
    if ($ActionId) {
        $record.schemaVersion = 2
        $record.actionId = $ActionId
        $record.sequence = $Sequence
    }
    $bytes = (New-Object System.Text.UTF8Encoding($false)).GetBytes((ConvertTo-Json -InputObject $record))
    $path = Join-CodexPath $folder @($name)
    # A record is never written over another one.
    $stream = New-Object System.IO.FileStream($path, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write)
    try { $stream.Write($bytes, 0, $bytes.Length) } finally { $stream.Dispose() }
    return $path
}

# Sets the user value and reads it back; anything short of a confirmed write
# puts the old value back before failing.
function Set-ConfirmedUserSetting {
    param($Previous, $Replacement)
    try {
        Set-CodexUserSetting $Replacement
        $confirmed = [string]::Equals((Get-CodexUserSetting), $Replacement, [System.StringComparison]::Ordinal)
    } catch {
        try { Set-CodexUserSetting $Previous } catch { }
        throw
    }
    if (-not $confirmed) {
        Set-CodexUserSetting $Previous
        throw 'Verification failed; the previous user setting was restored.'
    }
}

try {
    if ($PSCmdlet.ParameterSetName -eq 'RestoreBackup') {
        $replacement = Read-RuntimeBackup $RestoreBackup
    } elseif ($PSCmdlet.ParameterSetName -eq 'CliPath') {
        $target = $ExecutionContext.SessionState.Path.GetUnresolvedProviderPathFromPSPath($CliPath)
        $candidates = @(Select-ExistingExecutables @($target))
        if ($candidates.Count -eq 0) { Write-Warning ('Skipping ' + $target + ': not an existing .exe file.') }
        $replacement = Select-NewestCodex $candidates
    } else {
        $replacement = Select-NewestCodex @(Get-CodexCandidates)
    }
    $previous = Get-CodexUserSetting
    Write-Host ('Selected: ' + (Show-Value $replacement))
    Write-Host ('Previous user value: ' + (Show-Value $previous))
    if ($Preview) {
        Write-Host 'Preview only. No settings or files were changed.'
        exit 0
    }
    if ([string]::Equals($previous, $replacement, [System.StringComparison]::Ordinal)) {
        Write-Host 'The user setting already matches. No backup is needed.'
    } else {
        $backup = Write-RuntimeBackup $previous $replacement
        Write-Host ('Backup: ' + $backup)
        Set-ConfirmedUserSetting $previous $replacement
    }
    Set-CodexVariable $replacement 'Process'
    Send-CodexSettingUpdate
    Write-Host 'Done. Fully quit Codex App, then reopen it from the Start menu.'
    Write-Host 'This changes the runtime path only. It does not install a CLI or grant model access.'
} catch {
    # Written without stopping, so that a caller whose errors stop it still
    # sees exit code 1 rather than an exception.
    Write-Error -Message $_.Exception.Message -ErrorAction Continue
    exit 1
}
exit 0
