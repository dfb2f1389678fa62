# Asks for administrator rights to install the downloaded app package for the
# current Windows account. The elevated side (elevated-worker.ps1, started by
# elevation.ps1's first stage) gets the account and the package paths on its
# command line and answers with its exit code alone, so nothing passes through
# a folder the user could redirect. A failed installation ends this script
# with the Windows error as its exit code, for windows.ps1 to pass on.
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

function Wait-QuorvelWorker {
    param($Process)
    $waited = 0
    while (-not $Process.WaitForExit(1000)) {
        $waited++
        if ($waited % 10 -eq 1) { Write-Host ('[安装] 正在以管理员权限安装 Codex，已等待 {0} 秒...' -f $waited) }
    }
    $null = $Process.WaitForExit()
}

# What the user reads for an exit code of the elevated side other than 0.
function Get-QuorvelWorkerFailure {
    param([int]$Code)
    $failed = 'QUORVEL_UAC_INSTALL_FAILED: '
    if ($Code -lt 0) { return $failed + 'Codex 安装失败。' + (Get-QuorvelWindowsErrorText $Code) }
    switch ($Code) {
        $script:QuorvelExitUserMismatch {
            return 'QUORVEL_UAC_USER_MISMATCH: 授权使用了另一个 Windows 帐号。请使用当前用户的管理员权限，避免将 Codex 安装到其他帐号。'
        }
        $script:QuorvelExitNotElevated { return $failed + 'Codex 安装失败：Windows 未授予管理员权限。' }
        $script:QuorvelExitScriptsRefused { return $failed + 'Codex 安装失败：管理员安装组件与本程序不符。' }
        $script:QuorvelExitPackageMissing { return $failed + 'Codex 安装失败：安装包在授权期间被移除或类型不符。' }
        $script:QuorvelExitPackageRefused { return $failed + 'Codex 安装失败：安装包在授权期间未通过官方签名和身份校验。' }
        $script:QuorvelExitCodexOwnerUnknown { return $failed + $script:QuorvelCodexOwnerUnknownText }
        $script:QuorvelExitCodexStillRunning { return $failed + $script:QuorvelCodexStillRunningText }
        $script:QuorvelExitPreparationFailed { return $failed + 'Codex 安装失败：无法准备受保护的安装目录或安装服务。' }
    }
    return $failed + '管理员安装进程未返回结果，安装尚未确认成功。'
}

# The elevated side's exit code: 0 when the package is installed.
function Invoke-QuorvelAuthorization {
    param([string]$Package, [string[]]$Dependencies)
    $self = $PSCommandPath
    if ([string]::IsNullOrEmpty($self) -or -not (Test-Path -LiteralPath $self -PathType Leaf)) {
        throw ('QUORVEL_UAC_HELPER_MISSING: 提权安装组件未找到：' + $self)
    }
    $sid = [string](Get-QuorvelCurrentSid)
    $dependencyList = @($Dependencies | Where-Object { -not [string]::IsNullOrEmpty($_) } |
            ForEach-Object { ConvertTo-QuorvelLiteral ([System.IO.Path]::GetFullPath($_)) })
    $call = 'Invoke-QuorvelAppxWorker -UserSid ' + (ConvertTo-QuorvelLiteral $sid) + ' -Package ' +
    (ConvertTo-QuorvelLiteral ([System.IO.Path]::GetFullPath($Package))) + ' -Dependencies @(' + ($dependencyList -join ', ') + ')'
    if (-not (Test-Path -LiteralPath $self -PathType Leaf)) {
        throw ('QUORVEL_UAC_HELPER_MISSING: 提权安装组件在请求授权前被移除：' + $self)
    }
    $powershell = Get-QuorvelWindowsPowerShell
    if (-not (Test-Path -LiteralPath $powershell -PathType Leaf)) {
        throw 'QUORVEL_UAC_POWERSHELL_MISSING: Windows PowerShell 组件未找到。'
    }
    Write-Host '[管理员授权] Codex 已下载，正在请求 Windows 安装授权。请在弹出的窗口中点击“是”。' -ForegroundColor Cyan
    $stage = New-QuorvelFirstStage -Sid $sid -Folder $PSScriptRoot -Call $call
    $started = Start-QuorvelElevated -PowerShell $powershell -FirstStage $stage
    if ($started.Outcome -eq 'Cancelled') { throw 'QUORVEL_UAC_CANCELLED: 已取消管理员授权，Codex 安装已停止。重新运行可重试。' }
    if ($started.Outcome -ne 'Started') { throw 'QUORVEL_UAC_LAUNCH_FAILED: 无法启动管理员安装进程，请检查 Windows 授权和安全软件提示。' }
    Wait-QuorvelWorker $started.Process
    return [int]$started.Process.ExitCode
}

$code = 1
try {
    $code = Invoke-QuorvelAuthorization -Package $PackagePath -Dependencies (@($DependencyPath) + @($MoreDependencyPath))
    if ($code -ne 0) { throw (Get-QuorvelWorkerFailure $code) }
    Write-Host '[安装] Codex 安装完成。' -ForegroundColor Green
} catch {
    Write-Host ('[错误] ' + $_.Exception.Message) -ForegroundColor Red
    # A Windows error goes on as it is; any other failure is 1.
    if ($code -ge 0) { $code = 1 }
}
exit $code
