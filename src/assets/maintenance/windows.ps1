# Entry of the Codex maintenance runs, started by Update.cmd in its own console:
#   cli       install or update the Codex CLI through npm (Node.js first if needed)
#   app       reinstall the Codex app from the Store's package files
#   redirect  point the app at the newest working CLI
# Exit code 0 when the action succeeded, 1 otherwise, or the Windows error of
# a failed app installation (negative); the window always waits for Enter, so
# the user can read what happened.
param([ValidateSet('cli', 'app', 'redirect')][string]$Action)

# Under application control this script runs in Constrained Language mode,
# where nothing below can work: say so in words before anything else runs.
if ($ExecutionContext.SessionState.LanguageMode -ne 'FullLanguage') {
    $text = '[错误] 此电脑的安全策略（受限语言模式）不允许运行这一步。请联系电脑管理员'
    $listing = '@KESTRIVE_STORE_HOSTS@'.Split(';')[0].TrimEnd('/')
    if ($Action -eq 'app' -and $listing -match '^https?://') {
        $text += '，或从以下地址手动安装 Codex App：' + $listing + '/detail/9plm9xgg6vks?hl=zh-cn&gl=us'
    } else {
        $text += '。'
    }
    Write-Host $text -ForegroundColor Red
    $null = Read-Host '操作已结束，按回车关闭窗口'
    exit 1
}

$ErrorActionPreference = 'Stop'

foreach ($helper in @('app-download.ps1', 'app-lifecycle.ps1', 'environment-notification.ps1', 'elevation.ps1')) {
    . (Join-Path $PSScriptRoot $helper)
}
# Only the action "app" uses the package checks; without them it stops where
# it first needs one, and the other actions still work.
$packageChecks = Join-Path $PSScriptRoot 'microsoft-package.ps1'
if (Test-Path -LiteralPath $packageChecks -PathType Leaf) { . $packageChecks }

$script:AppPackageName = 'OpenAI.Codex'
$script:AdditionalPackageNames = @()
$script:NodeVersion = '24.19.0'
# Filled in at build time from the program's settings.
$script:NodeSources = @('@KESTRIVE_NODE_HOSTS@'.Split(';') | Where-Object { $_ -ne '' })
$script:NpmRegistries = @('@KESTRIVE_NPM_HOSTS@'.Split(';') | Where-Object { $_ -ne '' })
$script:InstallerOrigins = @('@KESTRIVE_VIP_ORIGIN@', '@KESTRIVE_TOKYO_ORIGIN@')

# --- Seams over what only Windows has --------------------------------------

# One argument by the Windows rules (CommandLineToArgvW): quoted only when
# needed, backslashes doubled only where a quote follows them.
function ConvertTo-QuorvelArgument {
    param([string]$Value)
    if ($Value -ne '' -and $Value -notmatch '[\s"]') { return $Value }
    $text = New-Object System.Text.StringBuilder
    $null = $text.Append('"')
    $slashes = 0
    foreach ($c in $Value.ToCharArray()) {
        if ($c -eq '\') { $slashes++; continue }
        if ($c -eq '"') { $slashes = 2 * $slashes + 1 }
        $null = $text.Append('\', $slashes).Append($c)
        $slashes = 0
    }
    return $text.Append('\', 2 * $slashes).Append('"').ToString()
}

# A batch file runs through cmd.exe, which parses its command line again: a
# profile path holding "&" or "^" would break it. So its own path reaches cmd
# through QUORVEL_CMD_PATH and nothing but constant words stand on the line.
# Environment holds further variables (name => value) for the program.
function New-QuorvelStartInfo {
    param([string]$FilePath, [string[]]$Arguments = @(), [hashtable]$Environment = @{})
    $start = New-Object System.Diagnostics.ProcessStartInfo
    $start.UseShellExecute = $false
    $line = @($Arguments | ForEach-Object { ConvertTo-QuorvelArgument ([string]$_) }) -join ' '
    $extension = [System.IO.Path]::GetExtension($FilePath).ToLowerInvariant()
    if ($extension -eq '.cmd' -or $extension -eq '.bat') {
        $start.FileName = Join-QuorvelPath $env:SystemRoot 'System32\cmd.exe'
        $start.Arguments = ('/d /v:off /s /c ""%QUORVEL_CMD_PATH%" ' + $line).TrimEnd() + '"'
        $start.EnvironmentVariables['QUORVEL_CMD_PATH'] = $FilePath
    } else {
        $start.FileName = $FilePath
        $start.Arguments = $line
    }
    foreach ($name in $Environment.Keys) { $start.EnvironmentVariables[$name] = [string]$Environment[$name] }
    return $start
}

# Runs a program in this console, its output straight to the window; its
# exit code.
function Invoke-QuorvelProgram {
    param([string]$FilePath, [string[]]$Arguments = @(), [hashtable]$Environment = @{})
    $process = [System.Diagnostics.Process]::Start((New-QuorvelStartInfo $FilePath $Arguments $Environment))
    try {
        $process.WaitForExit()
        return [int]$process.ExitCode
    } finally {
        $process.Dispose()
    }
}

# Runs a program quietly; its exit code, its standard output as Text and its
# error output apart as Errors. A warning on stderr (Node.js deprecations)
# must neither stop the script, as a merged stream does under Windows
# PowerShell 5.1, nor stand in front of a version answer.
function Get-QuorvelProgramOutput {
    param([string]$FilePath, [string[]]$Arguments = @(), [hashtable]$Environment = @{})
    $start = New-QuorvelStartInfo $FilePath $Arguments $Environment
    $start.CreateNoWindow = $true
    $start.RedirectStandardOutput = $true
    $start.RedirectStandardError = $true
    try {
        $process = [System.Diagnostics.Process]::Start($start)
    } catch {
        return @{ Code = -1; Text = ''; Errors = $_.Exception.Message }
    }
    try {
        # Both pipes are drained at once, so a full one cannot block the program.
        $output = $process.StandardOutput.ReadToEndAsync()
        $errors = $process.StandardError.ReadToEndAsync()
        $process.WaitForExit()
        return @{ Code = [int]$process.ExitCode; Text = $output.Result.Trim(); Errors = $errors.Result.Trim() }
    } finally {
        $process.Dispose()
    }
}

# Installs the Node.js installer elevated: the elevated side checks a copy of
# it in a folder the user cannot write and runs msiexec on that copy. Its
# exit code is msiexec's; what stopped it before is an error.
function Invoke-QuorvelElevated {
    param([string]$Installer)
    $sid = [string](Get-QuorvelCurrentSid)
    $call = 'Invoke-QuorvelMsiWorker -InstallerPath ' + (ConvertTo-QuorvelLiteral $Installer)
    $stage = New-QuorvelFirstStage -Sid $sid -Folder $PSScriptRoot -Call $call
    $powershell = Join-QuorvelPath $env:SystemRoot 'System32\WindowsPowerShell\v1.0\powershell.exe'
    $started = Start-QuorvelElevated -PowerShell $powershell -FirstStage $stage
    if ($started.Outcome -eq 'Cancelled') { throw 'QUORVEL_UAC_CANCELLED: 已取消管理员授权，Node.js 安装已停止。重新运行可重试。' }
    if ($started.Outcome -ne 'Started') { throw 'QUORVEL_UAC_LAUNCH_FAILED: 无法启动管理员安装进程，请检查 Windows 授权和安全软件提示。' }
    $process = $started.Process
    $null = $process.WaitForExit()
    switch ($process.ExitCode) {
        $script:QuorvelExitUserMismatch { throw 'QUORVEL_UAC_USER_MISMATCH: 授权使用了另一个 Windows 帐号。请使用当前用户的管理员权限。' }
        $script:QuorvelExitNotElevated { throw 'Node.js 安装失败：Windows 未授予管理员权限。' }
        $script:QuorvelExitScriptsRefused { throw 'Node.js 安装失败：管理员安装组件与本程序不符。' }
        $script:QuorvelExitInstallerRefused { throw 'Node.js 下载或签名校验失败。' }
    }
    return [int]$process.ExitCode
}

# The user Path as stored: "%USERPROFILE%" references stay unexpanded, and its
# registry kind comes along so that writing it back keeps them working.
function Get-UserPathRaw {
    $key = [Microsoft.Win32.Registry]::CurrentUser.OpenSubKey('Environment', $false)
    if ($null -eq $key) { return @{ Value = $null; Kind = 'ExpandString' } }
    try {
        $value = $key.GetValue('Path', $null, [Microsoft.Win32.RegistryValueOptions]::DoNotExpandEnvironmentNames)
        if ($null -eq $value) { return @{ Value = $null; Kind = 'ExpandString' } }
        return @{ Value = [string]$value; Kind = [string]$key.GetValueKind('Path') }
    } finally {
        $key.Close()
    }
}

function Set-UserPathRaw {
    param([string]$Value, [string]$Kind)
    $key = [Microsoft.Win32.Registry]::CurrentUser.CreateSubKey('Environment')
    try {
        $key.SetValue('Path', $Value, [Microsoft.Win32.RegistryValueKind]$Kind)
    } finally {
        $key.Close()
    }
}

function Get-UserVariable {
    param([string]$Name)
    return [System.Environment]::GetEnvironmentVariable($Name, 'User')
}

function Get-QuorvelTempFolder {
    if (-not [string]::IsNullOrEmpty($env:TEMP)) { return $env:TEMP }
    return [System.IO.Path]::GetTempPath()
}

# --- Action "cli" ----------------------------------------------------------

function Get-NodeCandidates {
    $candidates = New-Object System.Collections.Generic.List[string]
    foreach ($command in @(Get-Command -Name 'node.exe' -CommandType Application -ErrorAction SilentlyContinue)) {
        if ($null -ne $command -and -not [string]::IsNullOrEmpty($command.Path)) { $candidates.Add($command.Path); break }
    }
    foreach ($variable in @('ProgramFiles', 'ProgramW6432', 'LOCALAPPDATA')) {
        $folder = [System.Environment]::GetEnvironmentVariable($variable)
        if ([string]::IsNullOrEmpty($folder)) { continue }
        $candidates.Add((Join-Path (Join-Path $folder 'nodejs') 'node.exe'))
        $candidates.Add((Join-Path (Join-Path (Join-Path $folder 'Programs') 'nodejs') 'node.exe'))
    }
    $unique = New-Object System.Collections.Generic.List[string]
    foreach ($candidate in $candidates) {
        $seen = $false
        foreach ($kept in $unique) {
            if ([string]::Equals($kept, $candidate, [System.StringComparison]::OrdinalIgnoreCase)) { $seen = $true; break }
        }
        if (-not $seen) { $unique.Add($candidate) }
    }
    return $unique
}

# The first Node.js of version 20 or newer with npm.cmd beside it; nothing
# when there is none.
function Find-UsableNode {
    foreach ($candidate in @(Get-NodeCandidates)) {
        if (-not (Test-Path -LiteralPath $candidate -PathType Leaf)) { continue }
        $answer = Get-QuorvelProgramOutput -FilePath $candidate -Arguments @('--version')
        if ($answer.Code -ne 0 -or [string]$answer.Text -notmatch '^v(\d+)\.') { continue }
        if ([int]$Matches[1] -lt 20) { continue }
        $folder = Split-Path -Parent $candidate
        if (-not (Test-Path -LiteralPath (Join-Path $folder 'npm.cmd') -PathType Leaf)) { continue }
        return $candidate
    }
    return $null
}

function Get-NodeInstaller {
    param([string]$DataFolder)
    $architecture = Get-QuorvelArchitecture
    $name = 'node-v' + $script:NodeVersion + '-' + $architecture + '.msi'
    $path = Join-Path $DataFolder $name
    $expected = ([string]$script:NodeDigests[$architecture]).ToLowerInvariant()
    foreach ($source in $script:NodeSources) {
        $url = $source.TrimEnd('/') + '/v' + $script:NodeVersion + '/' + $name
        try {
            Download-FileWithVisibleProgress -Url $url -OutFile $path -Label $name
            $actual = (Get-FileHash -LiteralPath $path -Algorithm SHA256).Hash.ToLowerInvariant()
            if ($actual -ne $expected) { throw 'NODE_HASH' }
            $signature = Get-NodeInstallerSignature $path
            if ($signature.Status -ne 'Valid' -or $signature.Subject -notmatch 'OpenJS|Node.js') { throw 'NODE_SIGNATURE' }
            return $path
        } catch {
            Write-Detail $_.Exception.Message
            if (Test-Path -LiteralPath $path) { Remove-Item -LiteralPath $path -Force }
            Write-Warn 'Node.js 下载或校验失败，正在尝试备用地址。'
        }
    }
    throw 'Node.js 下载或签名校验失败。'
}

function Install-Node {
    param([string]$DataFolder)
    Write-Host ('[环境] 未找到可用 Node.js / npm，正在准备 Node.js ' + $script:NodeVersion + '。')
    $installer = Get-NodeInstaller $DataFolder
    Write-Host '[管理员授权] 请允许安装 Node.js 运行环境。'
    $code = Invoke-QuorvelElevated -Installer $installer
    # 3010: installed, a restart is pending.
    if ($code -ne 0 -and $code -ne 3010) { throw ('Node.js 安装失败，Windows 退出码：' + $code) }
}

# Path entries name the same folder when they match without regard to case
# and trailing backslashes, as written or with their variables expanded.
function Test-SamePathEntry {
    param([string]$Entry, [string]$Folder)
    $want = $Folder.TrimEnd('\')
    foreach ($form in @($Entry, [System.Environment]::ExpandEnvironmentVariables($Entry))) {
        if ([string]::Equals($form.Trim().TrimEnd('\'), $want, [System.StringComparison]::OrdinalIgnoreCase)) { return $true }
    }
    return $false
}

# Appends the folder to the user Path unless an entry names it already.
function Add-UserPathEntry {
    param([string]$Folder)
    $path = Get-UserPathRaw
    $value = [string]$path.Value
    foreach ($entry in $value.Split(';')) {
        if ($entry -ne '' -and (Test-SamePathEntry $entry $Folder)) { return $false }
    }
    $kept = $value.TrimEnd(';')
    if ($kept -eq '') { $kept = $Folder } else { $kept = $kept + ';' + $Folder }
    Set-UserPathRaw -Value $kept -Kind $path.Kind
    return $true
}

function Test-CodexCli {
    param([string]$Prefix)
    $codex = Join-Path $Prefix 'codex.cmd'
    if (-not (Test-Path -LiteralPath $codex -PathType Leaf)) { return $false }
    return (Get-QuorvelProgramOutput -FilePath $codex -Arguments @('--version')).Code -eq 0
}

function Invoke-CliAction {
    param([string]$DataFolder)
    $node = Find-UsableNode
    if ($null -eq $node) {
        Install-Node $DataFolder
        $node = Find-UsableNode
        if ($null -eq $node) { throw 'Node.js 已执行安装，但未检测到可用 npm；请检查安装结果，必要时重启电脑。' }
    }
    $nodeFolder = Split-Path -Parent $node
    $prefix = Join-Path $env:APPDATA 'npm'
    $env:Path = $nodeFolder + ';' + $prefix + ';' + $env:Path
    $npm = Join-Path $nodeFolder 'npm.cmd'
    $installed = $false
    foreach ($registry in $script:NpmRegistries) {
        Write-Host '[CLI] 正在安装或更新官方 @openai/codex...'
        # The prefix goes by npm's own variable: npm.cmd would parse it again as an argument.
        $code = Invoke-QuorvelProgram -FilePath $npm -Arguments @('install', '--global', '--registry', $registry,
            '--include=optional', '@openai/codex@latest') -Environment @{ npm_config_prefix = $prefix }
        if ($code -eq 0 -and (Test-CodexCli $prefix)) {
            $installed = $true
            break
        }
        Write-Warn 'CLI 或平台组件尚未安装完整，正在尝试备用下载源。'
    }
    if (-not $installed) { throw 'Codex CLI 下载或安装失败。' }
    $version = Get-QuorvelProgramOutput -FilePath (Join-Path $prefix 'codex.cmd') -Arguments @('--version')
    if ($version.Code -ne 0) { throw 'Codex CLI 安装后版本检查失败。' }
    Write-Detail $version.Text
    $null = Add-UserPathEntry $prefix
    Send-EnvironmentUpdate
    Write-Host '[完成] CLI 已安装。需要让 App 使用它时，请点击“重定向 App 到 CLI”。'
}

# --- Action "app" ----------------------------------------------------------

function Get-CodexPackageSet {
    foreach ($origin in $script:InstallerOrigins) {
        $set = Resolve-CodexMsixPackageSetFromResolvedLinks ($origin.TrimEnd('/') + '/packages/codex-app/msix-links.json')
        if ($null -ne $set) { return $set }
    }
    # The Store's web listing of the Codex app; its host is a build setting.
    return Resolve-CodexMsixPackageSet ($QuorvelStoreListing.TrimEnd('/') + '/detail/9plm9xgg6vks?hl=zh-cn&gl=us')
}

function Save-CodexPackage {
    param([string]$Url, [string]$Name, [string]$Fallback, [string]$Label, [string]$DataFolder,
        [System.Collections.Generic.List[string]]$Taken)
    $checked = Get-MicrosoftDownloadURL $Url
    # Two packages of one name must never share (and append to) one file.
    $file = Get-UniqueFileName -Name (Get-SafeFileName -Name $Name -Fallback $Fallback) -Taken $Taken
    $path = Join-Path $DataFolder $file
    Download-FileWithVisibleProgress -Url $checked -OutFile $path -Label $Label
    return $path
}

function Invoke-AppAction {
    param([string]$DataFolder)
    Assert-StorePackageSupport
    $set = Get-CodexPackageSet
    $taken = New-Object System.Collections.Generic.List[string]
    $main = Save-CodexPackage -Url $set.Url -Name $set.Name -Fallback 'Codex.msix' -Label 'Codex App' `
        -DataFolder $DataFolder -Taken $taken
    $dependencies = New-Object System.Collections.Generic.List[string]
    foreach ($dependency in @($set.Dependencies)) {
        if ($null -eq $dependency) { continue }
        $dependencies.Add((Save-CodexPackage -Url $dependency.Url -Name $dependency.Name -Fallback 'dependency.appx' `
                    -Label 'App dependency' -DataFolder $DataFolder -Taken $taken))
    }
    Assert-MicrosoftAppPackage $main -Codex
    foreach ($dependency in $dependencies) { Assert-MicrosoftAppPackage $dependency }

    $app = Find-QuorvelApp 'codex'
    if ($null -ne $app) {
        try {
            Stop-QuorvelApp @($app.Root)
        } catch {
            Write-Host '[关闭] 将在管理员授权后再次强制退出 Codex，并确认后台进程已退出。'
        }
    }

    $helper = Join-Path $PSScriptRoot 'install-appx-elevated.ps1'
    if (-not (Test-Path -LiteralPath $helper -PathType Leaf)) {
        throw ('QUORVEL_UAC_HELPER_MISSING: Windows 提权安装组件未找到：' + $helper)
    }
    $powershell = Join-QuorvelPath $env:SystemRoot 'System32\WindowsPowerShell\v1.0\powershell.exe'
    if (-not (Test-Path -LiteralPath $powershell -PathType Leaf)) {
        throw 'QUORVEL_UAC_POWERSHELL_MISSING: Windows PowerShell 组件未找到。'
    }
    Write-Host '[管理员授权] 正在启动 AppX 提权安装组件...'
    $arguments = @('-NoLogo', '-NoProfile', '-ExecutionPolicy', 'Bypass', '-File', $helper, '-PackagePath', $main)
    if ($dependencies.Count -gt 0) { $arguments += @('-DependencyPath') + $dependencies.ToArray() }
    $code = Invoke-QuorvelProgram -FilePath $powershell -Arguments $arguments
    if ($code -lt 0) {
        # The Windows error goes on to the program as this script's exit code.
        $failure = [System.Exception]::new('QUORVEL_UAC_INSTALL_FAILED: ' + (Get-QuorvelWindowsErrorText $code))
        $failure.Data['QuorvelExitCode'] = $code
        throw $failure
    }
    if ($code -ne 0) { throw ('QUORVEL_UAC_INSTALL_FAILED: 提权安装组件退出码：' + $code) }

    $names = @($script:AppPackageName) + @($script:AdditionalPackageNames)
    if ($null -eq (Get-InstalledCodexPackage -Names $names)) { throw '安装命令已结束，但当前用户未检测到 Codex App。' }
    Write-Host '[完成] Codex App 已下载安装。未配置登录、模型、生图或中文初始化。'
}

# --- Action "redirect" -----------------------------------------------------

function Invoke-RedirectAction {
    $global:LASTEXITCODE = 0
    $failed = $false
    try {
        & (Join-Path $PSScriptRoot 'Restore-CodexAppCLI.ps1') | Out-Host
        $failed = $LASTEXITCODE -ne 0
    } catch {
        Write-Host $_.Exception.Message -ForegroundColor Red
        $failed = $true
    }
    if ($failed) { throw 'CLI 重定向失败。' }
    $env:CODEX_CLI_PATH = Get-UserVariable 'CODEX_CLI_PATH'
    $app = Find-QuorvelApp 'codex'
    if ($null -eq $app) {
        Write-Host '[完成] 已保存重定向。请先安装 Codex App，之后重新打开应用。'
        return
    }
    Stop-QuorvelApp @($app.Root)
    Start-QuorvelApp $app
    Write-Host '[完成] 已重定向并重新启动 Codex App。模型是否可用仍取决于帐号权限。'
}

# --- Frame -----------------------------------------------------------------

function Invoke-MaintenanceAction {
    param([string]$Name)
    $data = Join-Path (Get-QuorvelTempFolder) ('Quorvel-CodexUpdate-Data-' + [guid]::NewGuid().ToString('N'))
    $code = 0
    try {
        [System.Net.ServicePointManager]::SecurityProtocol = [System.Net.SecurityProtocolType]::Tls12
        $null = New-Item -ItemType Directory -Path $data
        Write-Host 'Quorvel Codex 更新'
        switch ($Name) {
            'cli' { Invoke-CliAction $data | Out-Host }
            'app' { Invoke-AppAction $data | Out-Host }
            'redirect' { Invoke-RedirectAction | Out-Host }
        }
    } catch {
        $code = 1
        $windowsError = $_.Exception.Data['QuorvelExitCode']
        if ($windowsError -is [int] -and $windowsError -lt 0) { $code = $windowsError }
        Write-Host ('[错误] ' + $_.Exception.Message) -ForegroundColor Red
    } finally {
        if (Test-Path -LiteralPath $data) { Remove-Item -LiteralPath $data -Recurse -Force -ErrorAction SilentlyContinue }
    }
    $null = Read-Host '操作已结束，按回车关闭窗口'
    return $code
}

# Dot-sourced (by the tests) it only defines the functions.
if ($MyInvocation.InvocationName -ne '.') {
    exit (Invoke-MaintenanceAction $Action)
}
