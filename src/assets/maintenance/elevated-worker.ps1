# The elevated side of an installation. Never run as a file: the elevated
# process's first stage (elevation.ps1) reads this and the other helpers into
# memory, checks their digests and runs them. Everything it installs is first
# copied into a folder that only SYSTEM and Administrators can write and
# checked there, because the user's folders can change under the UAC prompt.

$QuorvelRetryPause = 2
$QuorvelInstallAttempts = 3
$QuorvelProtectedSddl = 'D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
$QuorvelRequestLimit = 65536
$QuorvelDependencyLimit = 64

# The access list is given at creation, so the folder is never open to others.
function New-QuorvelDirectory {
    param([string]$Path, [string]$Sddl)
    $security = New-Object System.Security.AccessControl.DirectorySecurity
    $security.SetSecurityDescriptorSddlForm($Sddl)
    $null = [System.IO.Directory]::CreateDirectory($Path, $security)
}

# A folder's security descriptor (SDDL, as Windows writes it back) that keeps
# everyone but SYSTEM and Administrators out: owner one of them or this
# account, a protected access list, and no allowing entry for anyone else.
# Windows adds flags such as AI on its own, so the entries are compared, not
# the text.
function Test-QuorvelProtectedSddl {
    param([string]$Sddl, [string]$Me)
    $trusted = @('SY', 'BA', 'S-1-5-18', 'S-1-5-32-544')
    $owner = [regex]::Match($Sddl, '^O:(.+?)(?=G:|D:|S:|$)')
    if (-not $owner.Success -or (@($trusted) + $Me) -notcontains $owner.Groups[1].Value) { return $false }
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
    return Test-QuorvelProtectedSddl -Sddl (Get-Acl -LiteralPath $Path).Sddl -Me ([string](Get-QuorvelCurrentSid))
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
    $in = New-Object System.IO.FileStream($Source, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::Read)
    try {
        $out = New-Object System.IO.FileStream($target, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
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

function Write-QuorvelJson {
    param([string]$Path, $Value)
    $text = ConvertTo-Json -InputObject $Value -Compress -Depth 4
    [System.IO.File]::WriteAllText($Path, $text, (New-Object System.Text.UTF8Encoding($false)))
}

# The request as the authorization side wrote it, read and checked again here.
function Read-QuorvelAppxRequest {
    param([string]$RequestFile, [string]$UserSid)
    $invalid = 'The installation request is invalid.'
    if (-not [System.IO.Path]::IsPathRooted($RequestFile) -or [System.IO.Path]::GetFileName($RequestFile) -cne 'request.json' -or
        [System.IO.Path]::GetFileName([System.IO.Path]::GetDirectoryName($RequestFile)) -cnotmatch '^Quorvel-Appx-[0-9a-f]{32}$') {
        throw $invalid
    }
    $file = Get-Item -LiteralPath $RequestFile
    if ($file.Length -gt $QuorvelRequestLimit) { throw $invalid }
    $request = [System.IO.File]::ReadAllText($RequestFile, [System.Text.Encoding]::UTF8) | ConvertFrom-Json
    if ([string]$request.sid -cne $UserSid) { throw $invalid }
    $dependencies = @(@($request.dependencies) | Where-Object { -not [string]::IsNullOrEmpty([string]$_) } |
            ForEach-Object { [string]$_ })
    if ($dependencies.Count -gt $QuorvelDependencyLimit) { throw $invalid }
    $types = @('.msix', '.appx', '.msixbundle', '.appxbundle')
    foreach ($path in @([string]$request.package) + $dependencies) { Assert-QuorvelRequestPath -Path $path -Extensions $types }
    return @{ Package = [string]$request.package; Dependencies = $dependencies }
}

# Installs the app package for the user who asked; the result goes beside the
# request. The account and elevation were checked by the first stage.
function Invoke-QuorvelAppxWorker {
    param([string]$RequestFile, [string]$UserSid)
    $result = [ordered]@{ ok = $false; code = 'INSTALL_FAILED'; message = ''; sid = [string](Get-QuorvelCurrentSid) }
    $resultFile = Join-Path (Split-Path -Parent $RequestFile) 'result.json'
    $folder = $null
    try {
        if ($result.sid -cne $UserSid) {
            $result.code = 'USER_MISMATCH'
            throw 'Administrator authorization used a different Windows account.'
        }
        $request = Read-QuorvelAppxRequest -RequestFile $RequestFile -UserSid $UserSid
        $folder = New-QuorvelProtectedFolder
        # Numbered names: two packages of one name never meet.
        $index = 0
        $package = Copy-QuorvelToProtected -Source $request.Package -Folder $folder -Name ('0-' + [System.IO.Path]::GetFileName($request.Package))
        $dependencies = @(foreach ($path in $request.Dependencies) {
                $index++
                Copy-QuorvelToProtected -Source $path -Folder $folder -Name ([string]$index + '-' + [System.IO.Path]::GetFileName($path))
            })
        $architecture = Get-QuorvelArchitecture
        Assert-MicrosoftAppPackage -Path $package -Codex -Architecture $architecture
        foreach ($path in $dependencies) { Assert-MicrosoftAppPackage -Path $path -Architecture $architecture }

        $null = Start-QuorvelAppxServices
        for ($attempt = 1; $attempt -le $QuorvelInstallAttempts; $attempt++) {
            $null = Stop-QuorvelCodexForInstall -UserSid $UserSid
            try {
                $null = Install-QuorvelAppxPackage -Path $package -Dependencies $dependencies
                break
            } catch {
                # Only files still held by a running Codex are worth another try.
                $inUse = Test-QuorvelErrorCode $_ -HResult ([int]-2147009790) -Text '0x80073d02'
                if (-not $inUse -or $attempt -eq $QuorvelInstallAttempts) { throw }
                Write-Host '[安装] 检测到 Codex 仍占用更新文件，正在再次关闭并重试，无需重新下载。' -ForegroundColor Yellow
                Start-Sleep -Seconds $QuorvelRetryPause
            }
        }
        $result.ok = $true
        $result.code = 'OK'
    } catch {
        $result.message = [string]$_.Exception.Message
    } finally {
        Remove-QuorvelProtectedFolder $folder
    }
    Write-QuorvelJson -Path $resultFile -Value $result
    if ($result.ok) { return 0 }
    return 1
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
