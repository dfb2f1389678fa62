# Asks for administrator rights to install the downloaded app package for the
# current Windows account. The elevated side (elevated-worker.ps1, started by
# elevation.ps1's first stage) reads request.json from a folder that only
# SYSTEM, Administrators and the user reach, and writes result.json beside it;
# what it found about the account comes back as its exit code.
param(
    [Parameter(Mandatory = $true)][string]$PackagePath,
    [string[]]$DependencyPath = @(),
    # A caller passes the dependencies one argument each after -DependencyPath.
    [Parameter(ValueFromRemainingArguments = $true)][string[]]$MoreDependencyPath = @()
)
Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'

. (Join-Path $PSScriptRoot 'app-download.ps1')
. (Join-Path $PSScriptRoot 'elevation.ps1')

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

function Write-QuorvelRequest {
    param([string]$Path, $Value)
    $text = ConvertTo-Json -InputObject $Value -Compress -Depth 4
    [System.IO.File]::WriteAllText($Path, $text, (New-Object System.Text.UTF8Encoding($false)))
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
        Write-QuorvelRequest -Path $requestFile -Value ([ordered]@{
                sid = $sid; package = [System.IO.Path]::GetFullPath($Package); dependencies = $dependencyList })

        if (-not (Test-Path -LiteralPath $self -PathType Leaf)) {
            throw ('QUORVEL_UAC_HELPER_MISSING: 提权安装组件在请求授权前被移除：' + $self)
        }
        $powershell = Get-QuorvelWindowsPowerShell
        if (-not (Test-Path -LiteralPath $powershell -PathType Leaf)) {
            throw 'QUORVEL_UAC_POWERSHELL_MISSING: Windows PowerShell 组件未找到。'
        }
        Write-Host '[管理员授权] Codex 已下载，正在请求 Windows 安装授权。请在弹出的窗口中点击“是”。' -ForegroundColor Cyan
        $call = 'Invoke-QuorvelAppxWorker -RequestFile ' + (ConvertTo-QuorvelLiteral $requestFile) + ' -UserSid ' + (ConvertTo-QuorvelLiteral $sid)
        $stage = New-QuorvelFirstStage -Sid $sid -Folder $PSScriptRoot -Call $call
        $started = Start-QuorvelElevated -PowerShell $powershell -FirstStage $stage
        if ($started.Outcome -eq 'Cancelled') { throw 'QUORVEL_UAC_CANCELLED: 已取消管理员授权，Codex 安装已停止。重新运行可重试。' }
        if ($started.Outcome -ne 'Started') { throw 'QUORVEL_UAC_LAUNCH_FAILED: 无法启动管理员安装进程，请检查 Windows 授权和安全软件提示。' }
        $process = $started.Process
        Wait-QuorvelWorker $process

        $mismatch = 'QUORVEL_UAC_USER_MISMATCH: 授权使用了另一个 Windows 帐号。请使用当前用户的管理员权限，避免将 Codex 安装到其他帐号。'
        $failed = 'QUORVEL_UAC_INSTALL_FAILED: Codex 安装失败。Windows 错误：'
        switch ($process.ExitCode) {
            $script:QuorvelExitUserMismatch { throw $mismatch }
            $script:QuorvelExitNotElevated { throw ($failed + 'Windows did not grant administrator authorization.') }
            $script:QuorvelExitScriptsRefused { throw ($failed + 'The installation helpers did not match this program.') }
        }
        $resultFile = Join-Path $folder 'result.json'
        if (-not (Test-Path -LiteralPath $resultFile -PathType Leaf)) {
            throw 'QUORVEL_UAC_INSTALL_FAILED: 管理员安装进程未返回结果，安装尚未确认成功。'
        }
        $result = [System.IO.File]::ReadAllText($resultFile, [System.Text.Encoding]::UTF8) | ConvertFrom-Json
        if ([string]$result.code -eq 'USER_MISMATCH' -or [string]$result.sid -ne $sid) { throw $mismatch }
        if ($process.ExitCode -ne 0 -or $result.ok -ne $true) { throw ($failed + [string]$result.message) }
        Write-Host '[安装] Codex 安装完成。' -ForegroundColor Green
    } finally {
        if ($null -ne $process) { $process.WaitForExit() }
        Remove-Item -LiteralPath $folder -Recurse -Force -ErrorAction SilentlyContinue
    }
}

try {
    Invoke-QuorvelAuthorization -Package $PackagePath -Dependencies (@($DependencyPath) + @($MoreDependencyPath))
} catch {
    Write-Host ('[错误] ' + $_.Exception.Message) -ForegroundColor Red
    exit 1
}
exit 0
