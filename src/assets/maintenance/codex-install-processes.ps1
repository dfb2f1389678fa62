# Force-stops the requesting user's Codex processes before the elevated
# installation replaces the package: in every session, including an older
# version still running from its own package folder. Other users' processes
# are never touched. Runs after app-lifecycle.ps1 in the elevated first stage.

$QuorvelCodexVersionFolder = '^OpenAI\.Codex_\d+\.\d+\.\d+\.\d+_(x64|arm64|x86|neutral)__2p2nqsd0c76g0$'
$QuorvelStopRoundPause = 600
$QuorvelStopQuietPause = 400

function Get-QuorvelCodexRoots {
    $roots = New-Object System.Collections.Generic.List[string]
    foreach ($package in @(Get-AppxPackage -Name 'OpenAI.Codex')) {
        if ($package.PackageFamilyName -eq 'OpenAI.Codex_2p2nqsd0c76g0' -and
            -not [string]::IsNullOrEmpty([string]$package.InstallLocation)) {
            $roots.Add([string]$package.InstallLocation)
        }
    }
    return $roots
}

# Under a root, or under a sibling folder of a root that holds another
# version of the package.
function Test-QuorvelCodexPath {
    param([string]$Path, [string[]]$Roots)
    if (Test-QuorvelProcessPath -Path $Path -Roots $Roots) { return $true }
    foreach ($root in $Roots) {
        $parent = Get-QuorvelParent $root
        if ($parent -eq '') { continue }
        $prefix = $parent + '\'
        if (-not $Path.StartsWith($prefix, [System.StringComparison]::OrdinalIgnoreCase)) { continue }
        $rest = $Path.Substring($prefix.Length)
        $index = $rest.IndexOf('\')
        if ($index -gt 0 -and $index -lt $rest.Length - 1 -and $rest.Substring(0, $index) -match $QuorvelCodexVersionFolder) {
            return $true
        }
    }
    return $false
}

# The owner's identifier, or nothing when it cannot be read.
function Get-QuorvelProcessOwner {
    param($Process)
    try {
        $owner = Invoke-CimMethod -InputObject $Process -MethodName GetOwnerSid -ErrorAction Stop
    } catch {
        return $null
    }
    if ($null -eq $owner -or $owner.ReturnValue -ne 0) { return $null }
    return [string]$owner.Sid
}

function Get-QuorvelCodexProcesses {
    param([string]$UserSid, [string[]]$Roots)
    foreach ($process in @(Get-CimInstance -ClassName Win32_Process)) {
        if ($process.ProcessId -eq $PID) { continue }
        if (-not (Test-QuorvelCodexPath -Path ([string]$process.ExecutablePath) -Roots $Roots)) { continue }
        $owner = Get-QuorvelProcessOwner $process
        if ($null -eq $owner) {
            # A process that exited between the listing and the question is no candidate.
            if ($null -eq (Get-Process -Id $process.ProcessId -ErrorAction SilentlyContinue)) { continue }
            throw $script:QuorvelCodexOwnerUnknownText
        }
        if ($owner -eq $UserSid) { $process }
    }
}

function Stop-QuorvelCodexForInstall {
    param([Parameter(Mandatory = $true)][string]$UserSid)
    $roots = @(Get-QuorvelCodexRoots)
    if ($roots.Count -eq 0) { return }
    for ($round = 1; $round -le 20; $round++) {
        $processes = @(Get-QuorvelCodexProcesses -UserSid $UserSid -Roots $roots)
        if ($processes.Count -eq 0) {
            # Helpers start and exit in waves: quiet twice in a row is done.
            Start-Sleep -Milliseconds $QuorvelStopQuietPause
            $processes = @(Get-QuorvelCodexProcesses -UserSid $UserSid -Roots $roots)
            if ($processes.Count -eq 0) { return }
        }
        if ($round -eq 1) { Write-Host '[关闭] 正在强制退出当前用户的 Codex 及后台进程...' }
        foreach ($listed in $processes) {
            # The id may belong to another program by now: stop only the same
            # process, still Codex, still the user's.
            $current = Get-CimInstance -ClassName Win32_Process -Filter ('ProcessId=' + $listed.ProcessId)
            if ($null -eq $current -or $current.CreationDate -ne $listed.CreationDate) { continue }
            if (-not (Test-QuorvelCodexPath -Path ([string]$current.ExecutablePath) -Roots $roots)) { continue }
            if ((Get-QuorvelProcessOwner $current) -ne $UserSid) { continue }
            Stop-Process -Id $listed.ProcessId -Force -ErrorAction SilentlyContinue
        }
        Start-Sleep -Milliseconds $QuorvelStopRoundPause
    }
    throw $script:QuorvelCodexStillRunningText
}
