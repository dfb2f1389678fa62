# Installs the downloaded app package with administrator rights for the
# current Windows account. Without -Worker it asks for elevation and starts
# itself as the elevated worker; the two talk only through request.json and
# result.json in a folder that only SYSTEM, Administrators and the user reach.
[CmdletBinding(DefaultParameterSetName = 'Authorize')]
param(
    [Parameter(ParameterSetName = 'Authorize', Mandatory = $true)][string]$PackagePath,
    [Parameter(ParameterSetName = 'Authorize')][string[]]$DependencyPath = @(),
    # A caller passes the dependencies one argument each after -DependencyPath.
    [Parameter(ParameterSetName = 'Authorize', ValueFromRemainingArguments = $true)][string[]]$MoreDependencyPath = @(),
    [Parameter(ParameterSetName = 'Worker', Mandatory = $true)][switch]$Worker,
    [Parameter(ParameterSetName = 'Worker', Mandatory = $true)][string]$RequestFile
)
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

$QuorvelRetryPause = 2
$QuorvelInstallAttempts = 3

function Get-QuorvelCurrentSid {
    return [System.Security.Principal.WindowsIdentity]::GetCurrent().User.Value
}

function Test-QuorvelElevated {
    $principal = New-Object System.Security.Principal.WindowsPrincipal([System.Security.Principal.WindowsIdentity]::GetCurrent())
    return $principal.IsInRole([System.Security.Principal.WindowsBuiltInRole]::Administrator)
}

function Get-QuorvelWindowsPowerShell {
    return [string]$env:SystemRoot + '\System32\WindowsPowerShell\v1.0\powershell.exe'
}

# Replaces the folder's access list only; owner and audit stay as they are.
function Set-QuorvelFolderAccess {
    param([string]$Path, [string]$Sddl)
    $security = New-Object System.Security.AccessControl.DirectorySecurity
    $security.SetSecurityDescriptorSddlForm($Sddl, [System.Security.AccessControl.AccessControlSections]::Access)
    [System.IO.Directory]::SetAccessControl($Path, $security)
}

function Start-QuorvelElevatedWorker {
    param([string]$PowerShell, [string]$Arguments)
    $process = Start-Process -FilePath $PowerShell -ArgumentList $Arguments -Verb RunAs -PassThru
    # Holding the handle keeps the exit code readable after the exit.
    $null = $process.Handle
    return $process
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

# True when a Windows error code is anywhere in the chain of an error: as a
# Win32 code, as an HRESULT, or written in a message.
function Test-QuorvelErrorCode {
    param($ErrorRecord, [int]$Win32 = -1, [int]$HResult = 0, [string]$Text = '')
    $exception = $ErrorRecord
    if ($ErrorRecord -is [System.Management.Automation.ErrorRecord]) { $exception = $ErrorRecord.Exception }
    while ($null -ne $exception) {
        $native = $exception.PSObject.Properties['NativeErrorCode']
        if ($null -ne $native -and $native.Value -eq $Win32) { return $true }
        if ($HResult -ne 0 -and $exception.HResult -eq $HResult) { return $true }
        if ($Text -ne '' -and $exception.Message.IndexOf($Text, [System.StringComparison]::OrdinalIgnoreCase) -ge 0) {
            return $true
        }
        $exception = $exception.InnerException
    }
    return $false
}

function Write-QuorvelJson {
    param([string]$Path, $Value)
    $text = ConvertTo-Json -InputObject $Value -Compress -Depth 4
    [System.IO.File]::WriteAllText($Path, $text, (New-Object System.Text.UTF8Encoding($false)))
}

function Test-QuorvelAbsoluteFile {
    param([string]$Path)
    if ([string]::IsNullOrEmpty($Path) -or -not [System.IO.Path]::IsPathRooted($Path)) { return $false }
    # "C:x" and "\x" are rooted but relative to a current drive or folder.
    if ([System.IO.Path]::GetFullPath($Path) -ne $Path) { return $false }
    return [bool](Test-Path -LiteralPath $Path -PathType Leaf)
}

function Invoke-QuorvelWorker {
    param([string]$RequestFile)
    $result = [ordered]@{ ok = $false; code = 'INSTALL_FAILED'; message = ''; sid = '' }
    $resultFile = Join-Path (Split-Path -Parent $RequestFile) 'result.json'
    try {
        # Known before anything can fail, so a failed read is not taken for another account.
        $result.sid = [string](Get-QuorvelCurrentSid)
        $request = [System.IO.File]::ReadAllText($RequestFile, [System.Text.Encoding]::UTF8) | ConvertFrom-Json
        # A refused authorization installs nothing.
        if ($result.sid -ne [string]$request.sid) {
            $result.code = 'USER_MISMATCH'
            throw 'Administrator authorization used a different Windows account.'
        }
        if (-not (Test-QuorvelElevated)) {
            $result.code = 'NOT_ELEVATED'
            throw 'Windows did not grant administrator authorization.'
        }
        . (Join-Path $PSScriptRoot 'codex-install-processes.ps1')
        $package = [string]$request.package
        $dependencies = @(@($request.dependencies) | Where-Object { -not [string]::IsNullOrEmpty([string]$_) } |
                ForEach-Object { [string]$_ })
        foreach ($path in @($package) + $dependencies) {
            if (-not (Test-QuorvelAbsoluteFile $path)) { throw 'The downloaded application package or dependency is missing.' }
            $extension = [System.IO.Path]::GetExtension($path).ToLowerInvariant()
            if (@('.msix', '.appx', '.msixbundle', '.appxbundle') -notcontains $extension) {
                throw 'Unsupported application package type.'
            }
        }
        $null = Start-QuorvelAppxServices
        for ($attempt = 1; $attempt -le $QuorvelInstallAttempts; $attempt++) {
            $null = Stop-QuorvelCodexForInstall -UserSid $result.sid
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
    }
    Write-QuorvelJson -Path $resultFile -Value $result
    if ($result.ok) { return 0 }
    return 1
}

function Wait-QuorvelWorker {
    param($Process)
    $waited = 0
    while (-not $Process.WaitForExit(1000)) {
        $waited++
        if ($waited % 10 -eq 1) { Write-Host ('[安装] 正在以管理员权限安装 Codex，已等待 {0} 秒...' -f $waited) }
    }
    $Process.WaitForExit()
}

function Invoke-QuorvelAuthorization {
    param([string]$Package, [string[]]$Dependencies)
    $self = $PSCommandPath
    if ([string]::IsNullOrEmpty($self) -or -not (Test-Path -LiteralPath $self -PathType Leaf)) {
        throw ('QUORVEL_UAC_HELPER_MISSING: 提权安装组件未找到：' + $self)
    }
    $sid = [string](Get-QuorvelCurrentSid)
    $folder = Join-Path $env:TEMP ('Quorvel-Appx-' + [guid]::NewGuid().ToString('N'))
    $process = $null
    try {
        $null = New-Item -ItemType Directory -Path $folder
        Set-QuorvelFolderAccess -Path $folder -Sddl ('D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;' + $sid + ')')
        $requestFile = Join-Path $folder 'request.json'
        $dependencyList = @($Dependencies | Where-Object { -not [string]::IsNullOrEmpty($_) } |
                ForEach-Object { [System.IO.Path]::GetFullPath($_) })
        Write-QuorvelJson -Path $requestFile -Value ([ordered]@{
                sid = $sid; package = [System.IO.Path]::GetFullPath($Package); dependencies = $dependencyList })

        if (-not (Test-Path -LiteralPath $self -PathType Leaf)) {
            throw ('QUORVEL_UAC_HELPER_MISSING: 提权安装组件在请求授权前被移除：' + $self)
        }
        $powershell = Get-QuorvelWindowsPowerShell
        if (-not (Test-Path -LiteralPath $powershell -PathType Leaf)) {
            throw 'QUORVEL_UAC_POWERSHELL_MISSING: Windows PowerShell 组件未找到。'
        }
        Write-Host '[管理员授权] Codex 已下载，正在请求 Windows 安装授权。请在弹出的窗口中点击“是”。' -ForegroundColor Cyan
        $arguments = '-NoLogo -NoProfile -ExecutionPolicy Bypass -File "' + $self + '" -Worker -RequestFile "' + $requestFile + '"'
        try {
            $process = Start-QuorvelElevatedWorker -PowerShell $powershell -Arguments $arguments
        } catch {
            if (Test-QuorvelErrorCode $_ -Win32 1223 -HResult ([int]-2147023673)) {
                throw 'QUORVEL_UAC_CANCELLED: 已取消管理员授权，Codex 安装已停止。重新运行可重试。'
            }
            throw 'QUORVEL_UAC_LAUNCH_FAILED: 无法启动管理员安装进程，请检查 Windows 授权和安全软件提示。'
        }
        Wait-QuorvelWorker $process

        $resultFile = Join-Path $folder 'result.json'
        if (-not (Test-Path -LiteralPath $resultFile -PathType Leaf)) {
            throw 'QUORVEL_UAC_INSTALL_FAILED: 管理员安装进程未返回结果，安装尚未确认成功。'
        }
        $result = [System.IO.File]::ReadAllText($resultFile, [System.Text.Encoding]::UTF8) | ConvertFrom-Json
        if ([string]$result.code -eq 'USER_MISMATCH' -or [string]$result.sid -ne $sid) {
            throw 'QUORVEL_UAC_USER_MISMATCH: 授权使用了另一个 Windows 帐号。请使用当前用户的管理员权限，避免将 Codex 安装到其他帐号。'
        }
        if ($process.ExitCode -ne 0 -or $result.ok -ne $true) {
            throw ('QUORVEL_UAC_INSTALL_FAILED: Codex 安装失败。Windows 错误：' + [string]$result.message)
        }
        Write-Host '[安装] Codex 安装完成。' -ForegroundColor Green
    } finally {
        if ($null -ne $process) { $process.WaitForExit() }
        Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
    }
}

if ($Worker) {
    exit (Invoke-QuorvelWorker -RequestFile $RequestFile)
}
try {
    Invoke-QuorvelAuthorization -Package $PackagePath -Dependencies (@($DependencyPath) + @($MoreDependencyPath))
} catch {
    Write-Host ('[错误] ' + $_.Exception.Message) -ForegroundColor Red
    exit 1
}
exit 0
