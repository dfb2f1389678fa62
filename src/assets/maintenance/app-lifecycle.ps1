# Finding, stopping and starting the desktop apps whose configuration Kestrive
# changes. The hidden lifecycle runs and the visible maintenance scripts share
# these functions, so they must keep working under Windows PowerShell 5.1.

# Paths are joined and split with "\" by hand: the Windows paths stay as they
# are whatever the host platform's separator is.
function Join-QuorvelPath {
    param([string]$Folder, [string]$Name)
    return $Folder.TrimEnd('\') + '\' + $Name.TrimStart('\')
}

function Get-QuorvelParent {
    param([string]$Path)
    $index = $Path.TrimEnd('\').LastIndexOf('\')
    if ($index -lt 0) { return '' }
    return $Path.Substring(0, $index)
}

function Test-QuorvelFile {
    param([string]$Path)
    if ([string]::IsNullOrEmpty($Path)) { return $false }
    try {
        return [bool](Test-Path -LiteralPath $Path -PathType Leaf)
    } catch {
        # A path with characters Windows refuses is no candidate.
        return $false
    }
}

function Get-QuorvelUserSid {
    return [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value
}

# The default value of a registry key; nothing when the key does not exist.
function Get-QuorvelRegistryDefault {
    param([string]$Key)
    if (-not (Test-Path -LiteralPath $Key)) { return $null }
    return [string](Get-Item -LiteralPath $Key).GetValue('')
}

function Get-QuorvelSessionId {
    return [System.Diagnostics.Process]::GetCurrentProcess().SessionId
}

function Find-QuorvelApp {
    param([string]$Mode)
    if ($Mode -eq 'codex' -or $Mode -eq 'desktop') {
        $name = 'Claude'
        $family = 'Claude_pzs8sxrjxfjjc'
        $pattern = '(?i)Claude\.exe$'
        if ($Mode -eq 'codex') {
            $name = 'OpenAI.Codex'
            $family = 'OpenAI.Codex_2p2nqsd0c76g0'
            $pattern = '(?i)(ChatGPT|Codex)\.exe$'
        }
        $package = $null
        foreach ($candidate in @(Get-AppxPackage -Name $name)) {
            if ($candidate.PackageFamilyName -ne $family) { continue }
            if ($null -eq $package -or [version]$candidate.Version -gt [version]$package.Version) {
                $package = $candidate
            }
        }
        if ($null -eq $package) { return $null }
        $manifest = Get-AppxPackageManifest -Package $package.PackageFullName
        $application = $null
        foreach ($entry in @($manifest.Package.Applications.Application)) {
            if ([string]$entry.Executable -match $pattern) {
                $application = $entry
                break
            }
        }
        if ($null -eq $application) { throw 'APP_MANIFEST' }
        return @{
            Root       = [string]$package.InstallLocation
            Executable = Join-QuorvelPath $package.InstallLocation $application.Executable
            AppId      = $package.PackageFamilyName + '!' + $application.Id
        }
    }

    # VS Code: a running copy of this session first, then the usual places.
    $candidates = New-Object System.Collections.Generic.List[string]
    $session = Get-QuorvelSessionId
    foreach ($process in @(Get-Process -Name 'Code' -ErrorAction SilentlyContinue)) {
        if ($process.SessionId -ne $session) { continue }
        $path = $null
        try { $path = [string]$process.Path } catch { $path = $null }
        if (-not [string]::IsNullOrEmpty($path)) { $candidates.Add($path) }
    }
    if (-not [string]::IsNullOrEmpty($env:LOCALAPPDATA)) {
        $candidates.Add((Join-QuorvelPath $env:LOCALAPPDATA 'Programs\Microsoft VS Code\Code.exe'))
    }
    foreach ($drive in @([System.IO.DriveInfo]::GetDrives())) {
        if ($drive.DriveType -eq [System.IO.DriveType]::Fixed -and $drive.IsReady) {
            $candidates.Add((Join-QuorvelPath $drive.RootDirectory.FullName 'Quorvel\VSCode\Code.exe'))
        }
    }
    foreach ($variable in @('ProgramFiles', 'ProgramFiles(x86)', 'ProgramW6432')) {
        $folder = [System.Environment]::GetEnvironmentVariable($variable)
        if (-not [string]::IsNullOrEmpty($folder)) {
            $candidates.Add((Join-QuorvelPath $folder 'Microsoft VS Code\Code.exe'))
        }
    }
    foreach ($hive in @('HKCU:', 'HKLM:')) {
        $value = Get-QuorvelRegistryDefault -Key ($hive + '\Software\Microsoft\Windows\CurrentVersion\App Paths\Code.exe')
        if (-not [string]::IsNullOrEmpty($value)) { $candidates.Add($value) }
    }
    $command = @(Get-Command -Name 'code.cmd' -CommandType Application -ErrorAction SilentlyContinue) |
        Select-Object -First 1
    if ($null -ne $command) {
        $candidates.Add((Join-QuorvelPath (Get-QuorvelParent (Get-QuorvelParent $command.Path)) 'Code.exe'))
    }

    # Only a copy with its command-line launcher beside it is a real install.
    foreach ($candidate in $candidates) {
        if (-not (Test-QuorvelFile $candidate)) { continue }
        $folder = Get-QuorvelParent $candidate
        if (Test-QuorvelFile (Join-QuorvelPath $folder 'bin\code.cmd')) {
            return @{ Root = $folder; Executable = $candidate; AppId = '' }
        }
    }
    return $null
}

function Test-QuorvelProcessPath {
    param([string]$Path, [string[]]$Roots)
    if ([string]::IsNullOrEmpty($Path)) { return $false }
    foreach ($root in $Roots) {
        if ([string]::IsNullOrEmpty($root)) { continue }
        $prefix = $root.TrimEnd('\') + '\'
        if ($Path.StartsWith($prefix, [System.StringComparison]::OrdinalIgnoreCase)) { return $true }
    }
    return $false
}

# True while the process with this id runs from under a root: a listed process
# may have exited since, and its id may belong to another program by now.
function Test-QuorvelProcessUnder {
    param([int]$Id, [string[]]$Roots)
    $current = Get-Process -Id $Id -ErrorAction SilentlyContinue
    if ($null -eq $current) { return $false }
    $path = $null
    try { $path = [string]$current.Path } catch { $path = $null }
    return (Test-QuorvelProcessPath -Path $path -Roots $Roots)
}

# The current user's processes of this session that run from under a root.
function Get-QuorvelAppProcesses {
    param([string[]]$Roots)
    $user = Get-QuorvelUserSid
    $session = Get-QuorvelSessionId
    foreach ($process in @(Get-CimInstance -ClassName Win32_Process -Filter ('SessionId=' + $session))) {
        if ($process.ProcessId -eq $PID) { continue }
        if (-not (Test-QuorvelProcessPath -Path $process.ExecutablePath -Roots $Roots)) { continue }
        $owner = $null
        try {
            $owner = Invoke-CimMethod -InputObject $process -MethodName GetOwnerSid -ErrorAction Stop
        } catch {
            $owner = $null
        }
        if ($null -eq $owner -or $owner.ReturnValue -ne 0) {
            # Right after a stop, and while Electron helpers come and go, a
            # listed process may have exited before its owner could be read.
            if (-not (Test-QuorvelProcessUnder -Id $process.ProcessId -Roots $Roots)) { continue }
            throw 'APP_OWNER_CHECK'
        }
        if ($owner.Sid -eq $user) { $process }
    }
}

function Stop-QuorvelApp {
    param([string[]]$Roots)
    for ($attempt = 1; $attempt -le 5; $attempt++) {
        $processes = @(Get-QuorvelAppProcesses -Roots $Roots)
        if ($processes.Count -eq 0) { return }
        if ($attempt -eq 1) { Write-Host '[关闭] 正在自动关闭对应应用及其后台进程...' }
        foreach ($listed in $processes) {
            if (Test-QuorvelProcessUnder -Id $listed.ProcessId -Roots $Roots) {
                # A failure shows in the next listing.
                Stop-Process -Id $listed.ProcessId -Force -ErrorAction SilentlyContinue
            }
        }
        Start-Sleep -Milliseconds 600
    }
    if (@(Get-QuorvelAppProcesses -Roots $Roots).Count -gt 0) { throw 'APP_CLOSE_FAILED' }
}

function Start-QuorvelApp {
    param($App)
    # Set by some terminals; it would make the Electron apps start as Node.js.
    $electron = [System.Environment]::GetEnvironmentVariable('ELECTRON_RUN_AS_NODE', 'Process')
    try {
        [System.Environment]::SetEnvironmentVariable('ELECTRON_RUN_AS_NODE', $null, 'Process')
        if (-not [string]::IsNullOrEmpty($App.AppId)) {
            try {
                $null = Start-Process -FilePath (Join-QuorvelPath $env:SystemRoot 'explorer.exe') `
                    -ArgumentList ('shell:AppsFolder\' + $App.AppId)
            } catch {
                throw 'APP_START_FAILED'
            }
        } else {
            # The path reaches cmd through the environment, never the command line.
            [System.Environment]::SetEnvironmentVariable('QUORVEL_CODE_EXE', $App.Executable, 'Process')
            $shell = Start-Process -FilePath (Join-QuorvelPath $env:SystemRoot 'System32\cmd.exe') `
                -ArgumentList '/d /v:off /s /c "start "" "%QUORVEL_CODE_EXE%" --locale=zh-cn >nul 2>&1"' `
                -NoNewWindow -PassThru
            # Holding the handle keeps the exit code readable after the exit.
            $null = $shell.Handle
            $shell.WaitForExit()
            if ($shell.ExitCode -ne 0) { throw 'APP_START_FAILED' }
        }
    } finally {
        [System.Environment]::SetEnvironmentVariable('ELECTRON_RUN_AS_NODE', $electron, 'Process')
        [System.Environment]::SetEnvironmentVariable('QUORVEL_CODE_EXE', $null, 'Process')
    }
    for ($poll = 1; $poll -le 15; $poll++) {
        Start-Sleep -Milliseconds 800
        if (@(Get-QuorvelAppProcesses -Roots @($App.Root)).Count -gt 0) { return }
    }
    throw 'APP_START_FAILED'
}
