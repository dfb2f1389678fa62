# The elevated side of an installation. Never run as a file: the elevated
# process's first stage (elevation.ps1) reads this and the other helpers into
# memory, checks their digests and runs them. Everything it installs is first
# copied into a folder that only SYSTEM and Administrators can write and
# checked there, because the user's folders can change under the UAC prompt.
# What it is asked comes on its command line and what it found goes back as
# its exit code: it reads no request from, and writes nothing into, a folder
# the user can change.

$QuorvelRetryPause = 2
$QuorvelInstallAttempts = 3
# Owned by Administrators from the start: an owner can rewrite the list.
$QuorvelProtectedSddl = 'O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'

# Owner and access list are given at creation, so the folder is never open
# to others, whatever owner this machine gives new objects.
function New-QuorvelDirectory {
    param([string]$Path, [string]$Sddl)
    $security = [System.Security.AccessControl.DirectorySecurity]::new()
    $security.SetSecurityDescriptorSddlForm($Sddl)
    $null = [System.IO.Directory]::CreateDirectory($Path, $security)
}

# A folder's security descriptor (SDDL, as Windows writes it back) that keeps
# everyone but SYSTEM and Administrators out: owner one of them (never the
# user, whom "default owner: object creator" or a folder planted first would
# make the owner), a protected access list, and no allowing entry for anyone
# else. Windows adds flags such as AI on its own, so the entries are compared,
# not the text.
function Test-QuorvelProtectedSddl {
    param([string]$Sddl)
    $trusted = @('SY', 'BA', 'S-1-5-18', 'S-1-5-32-544')
    $owner = [regex]::Match($Sddl, '^O:(.+?)(?=G:|D:|S:|$)')
    if (-not $owner.Success -or $trusted -cnotcontains $owner.Groups[1].Value) { return $false }
    $dacl = [regex]::Match($Sddl, 'D:([A-Z]*)((?:\([^)]*\))*)')
    if (-not $dacl.Success -or -not $dacl.Groups[1].Value.Contains('P')) { return $false }
    foreach ($ace in [regex]::Matches($dacl.Groups[2].Value, '\(([^)]*)\)')) {
        $fields = $ace.Groups[1].Value.Split(';')
        if ($fields.Count -ne 6) { return $false }
        if ($fields[0] -ne 'D' -and $trusted -notcontains $fields[5]) { return $false }
    }
    return $true
}

# Creating an existing folder succeeds without touching it: one made first by
# someone else keeps its owner and list, so both are read back.
function Test-QuorvelDirectoryProtected {
    param([string]$Path)
    return Test-QuorvelProtectedSddl -Sddl (Get-Acl -LiteralPath $Path).Sddl
}

function Get-QuorvelProtectedRoot {
    return [System.Environment]::GetFolderPath([System.Environment+SpecialFolder]::CommonApplicationData)
}

function New-QuorvelProtectedFolder {
    $root = Get-QuorvelProtectedRoot
    if ([string]::IsNullOrEmpty($root)) { throw 'The system has no ProgramData folder.' }
    $path = Join-Path $root ('Quorvel-Elevated-' + [guid]::NewGuid().ToString('N'))
    if (Test-Path -LiteralPath $path) { throw 'The protected installation folder already exists.' }
    New-QuorvelDirectory -Path $path -Sddl $QuorvelProtectedSddl
    if (-not (Test-QuorvelDirectoryProtected -Path $path)) {
        throw 'The protected installation folder was not made by this installation.'
    }
    return $path
}

# A path from the user's side: absolute as written, an existing file, of one
# of the given types.
function Assert-QuorvelRequestPath {
    param([string]$Path, [string[]]$Extensions)
    $missing = 'The downloaded application package or dependency is missing.'
    if ([string]::IsNullOrEmpty($Path) -or -not [System.IO.Path]::IsPathRooted($Path)) { throw $missing }
    # "C:x" and "\x" are rooted but relative to a current drive or folder.
    if ([System.IO.Path]::GetFullPath($Path) -ne $Path) { throw $missing }
    if (-not (Test-Path -LiteralPath $Path -PathType Leaf)) { throw $missing }
    $extension = [System.IO.Path]::GetExtension($Path).ToLowerInvariant()
    if ($Extensions -notcontains $extension) { throw 'Unsupported application package type.' }
}

# A copy that this process alone wrote: CreateNew never reuses a file.
function Copy-QuorvelToProtected {
    param([string]$Source, [string]$Folder, [string]$Name)
    $target = Join-Path $Folder $Name
    $in = [System.IO.FileStream]::new($Source, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::Read)
    try {
        $out = [System.IO.FileStream]::new($target, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
        try { $in.CopyTo($out) } finally { $out.Dispose() }
    } finally {
        $in.Dispose()
    }
    return $target
}

function Remove-QuorvelProtectedFolder {
    param([string]$Path)
    if (-not [string]::IsNullOrEmpty($Path) -and (Test-Path -LiteralPath $Path)) {
        Remove-Item -LiteralPath $Path -Recurse -Force -ErrorAction SilentlyContinue
    }
}

function Start-QuorvelAppxServices {
    foreach ($name in @('AppXSvc', 'ClipSVC')) {
        $service = Get-Service -Name $name
        if ($service.Status -ne 'Running') { Start-Service -Name $name }
    }
}

function Install-QuorvelAppxPackage {
    param([string]$Path, [string[]]$Dependencies)
    $arguments = @{ Path = $Path }
    if ($Dependencies.Count -gt 0) { $arguments.DependencyPath = $Dependencies }
    if ((Get-Command Add-AppxPackage).Parameters.ContainsKey('ForceApplicationShutdown')) {
        $arguments.ForceApplicationShutdown = $true
    }
    Add-AppxPackage @arguments
}

# The Windows error of a failed installation: Add-AppxPackage carries it as
# the HRESULT of an exception in the chain or writes it into the message.
# .NET's own wrapper codes (facility 0x13) say nothing about the install.
function Get-QuorvelInstallError {
    param($ErrorRecord)
    $chain = @()
    $exception = $ErrorRecord
    if ($ErrorRecord -is [System.Management.Automation.ErrorRecord]) { $exception = $ErrorRecord.Exception }
    while ($null -ne $exception) {
        $chain += $exception
        $exception = $exception.InnerException
    }
    foreach ($item in $chain) {
        if ($item.HResult -lt 0 -and (($item.HResult -shr 16) -band 0x1FFF) -ne 0x13) { return [int]$item.HResult }
    }
    foreach ($item in $chain) {
        $found = [regex]::Match([string]$item.Message, '0x([89A-Fa-f][0-9A-Fa-f]{7})\b')
        if ($found.Success) { return [System.Convert]::ToInt32($found.Groups[1].Value, 16) }
    }
    if ($chain.Count -gt 0 -and $chain[0].HResult -lt 0) { return [int]$chain[0].HResult }
    return $script:QuorvelExitPreparationFailed
}

# Every package path checked where the user gave it: false, with the reason
# printed, when one is missing or of another type.
function Test-QuorvelAppxPaths {
    param([string[]]$Paths)
    $types = @('.msix', '.appx', '.msixbundle', '.appxbundle')
    try {
        foreach ($path in $Paths) { Assert-QuorvelRequestPath -Path $path -Extensions $types }
    } catch {
        Write-Host $_.Exception.Message
        return $false
    }
    return $true
}

# Installs the app package for the user who asked and returns the exit code:
# 0, one of the worker's codes, or the Windows error of the installation. The
# account and elevation were checked by the first stage; the paths came on the
# command line.
function Invoke-QuorvelAppxWorker {
    param([string]$UserSid, [string]$Package, [string[]]$Dependencies = @())
    $dependencyList = @($Dependencies | Where-Object { -not [string]::IsNullOrEmpty($_) })
    if (-not (Test-QuorvelAppxPaths (@($Package) + $dependencyList))) { return $script:QuorvelExitPackageMissing }
    $folder = $null
    try {
        try {
            $folder = New-QuorvelProtectedFolder
            # Numbered names: two packages of one name never meet.
            $copy = Copy-QuorvelToProtected -Source $Package -Folder $folder -Name ('0-' + [System.IO.Path]::GetFileName($Package))
            $index = 0
            $copies = @(foreach ($path in $dependencyList) {
                    $index++
                    Copy-QuorvelToProtected -Source $path -Folder $folder -Name ([string]$index + '-' + [System.IO.Path]::GetFileName($path))
                })
        } catch {
            Write-Host $_.Exception.Message
            return $script:QuorvelExitPreparationFailed
        }
        try {
            $architecture = Get-QuorvelArchitecture
            Assert-MicrosoftAppPackage -Path $copy -Codex -Architecture $architecture
            foreach ($path in $copies) { Assert-MicrosoftAppPackage -Path $path -Architecture $architecture }
        } catch {
            Write-Host $_.Exception.Message
            return $script:QuorvelExitPackageRefused
        }
        try {
            $null = Start-QuorvelAppxServices
        } catch {
            Write-Host $_.Exception.Message
            return $script:QuorvelExitPreparationFailed
        }
        for ($attempt = 1; $attempt -le $QuorvelInstallAttempts; $attempt++) {
            try {
                $null = Stop-QuorvelCodexForInstall -UserSid $UserSid
            } catch {
                Write-Host $_.Exception.Message
                if ($_.Exception.Message -ceq $script:QuorvelCodexOwnerUnknownText) { return $script:QuorvelExitCodexOwnerUnknown }
                return $script:QuorvelExitCodexStillRunning
            }
            try {
                $null = Install-QuorvelAppxPackage -Path $copy -Dependencies $copies
                return 0
            } catch {
                # Only files still held by a running Codex are worth another try.
                $inUse = Test-QuorvelErrorCode $_ -HResult ([int]-2147009278) -Text '0x80073d02'
                if (-not $inUse -or $attempt -eq $QuorvelInstallAttempts) {
                    Write-Host $_.Exception.Message
                    return (Get-QuorvelInstallError $_)
                }
                Write-Host '[安装] 检测到 Codex 仍占用更新文件，正在再次关闭并重试，无需重新下载。' -ForegroundColor Yellow
                Start-Sleep -Seconds $QuorvelRetryPause
            }
        }
    } finally {
        Remove-QuorvelProtectedFolder $folder
    }
}

function Invoke-QuorvelMsiexec {
    param([string]$Installer)
    $msiexec = Join-QuorvelPath ([System.Environment]::GetFolderPath([System.Environment+SpecialFolder]::System)) 'msiexec.exe'
    $process = Start-Process -FilePath $msiexec -ArgumentList ('/i "' + $Installer + '" /qn /norestart') -Wait -PassThru
    return [int]$process.ExitCode
}

# Installs the Node.js installer after checking a copy of it: the digest set at
# build time and the publisher's signature. Its exit code is msiexec's, or
# QuorvelExitInstallerRefused when the copy fails a check.
function Invoke-QuorvelMsiWorker {
    param([string]$InstallerPath)
    $folder = $null
    try {
        Assert-QuorvelRequestPath -Path $InstallerPath -Extensions @('.msi')
        $folder = New-QuorvelProtectedFolder
        $copy = Copy-QuorvelToProtected -Source $InstallerPath -Folder $folder -Name ([System.IO.Path]::GetFileName($InstallerPath))
        $expected = ([string]$script:NodeDigests[(Get-QuorvelArchitecture)]).ToLowerInvariant()
        $actual = (Get-FileHash -LiteralPath $copy -Algorithm SHA256).Hash.ToLowerInvariant()
        $signature = Get-NodeInstallerSignature $copy
        if ($actual -cne $expected -or $signature.Status -ne 'Valid' -or $signature.Subject -notmatch 'OpenJS|Node.js') {
            Write-Host 'The Node.js installer failed its check.'
            return $script:QuorvelExitInstallerRefused
        }
        return (Invoke-QuorvelMsiexec -Installer $copy)
    } catch {
        Write-Host $_.Exception.Message
        return $script:QuorvelExitInstallerRefused
    } finally {
        Remove-QuorvelProtectedFolder $folder
    }
}
