$ErrorActionPreference = 'Stop'
$ProgressPreference = 'SilentlyContinue'
[Net.ServicePointManager]::SecurityProtocol = [Net.ServicePointManager]::SecurityProtocol -bor [Net.SecurityProtocolType]::Tls12
$packages = ConvertFrom-Json @'
{"windows_amd64":{"url":"@TOKYO@/network-test/@FOLDER@/codex-network-test-windows_amd64-20260924-autoclose1.zip","sha256":"@AMD64_SHA256@","bytes":@AMD64_BYTES@,"lanzou":"@TOKYO@/lanzou-download/zh-windows_amd64-20260924-autoclose1"},
"windows_arm64":{"url":"@TOKYO@/network-test/@FOLDER@/codex-network-test-windows_arm64-20260924-autoclose1.zip","sha256":"@ARM64_SHA256@","bytes":@ARM64_BYTES@,"lanzou":"@TOKYO@/lanzou-download/zh-windows_arm64-20260924-autoclose1"}}
'@
# A 32-bit PowerShell on 64-bit Windows sees x86 here, the machine's own
# architecture only in PROCESSOR_ARCHITEW6432.
$arch = $env:PROCESSOR_ARCHITEW6432
if (-not $arch) { $arch = $env:PROCESSOR_ARCHITECTURE }
if ($arch -eq 'AMD64') { $entry = $packages.windows_amd64 }
elseif ($arch -eq 'ARM64') { $entry = $packages.windows_arm64 }
else { Write-Host 'Only x64 and ARM64 Windows are supported.'; exit 1 }

$expected = [long]$entry.bytes
$mb = $expected / 1MB
$system = Join-Path $env:SystemRoot 'System32'
$work = Join-Path $env:TEMP ('QuorvelNetworkTest-' + [guid]::NewGuid().ToString('N'))
$result = 1

function Test-Package {
    if (-not (Test-Path -LiteralPath $file -PathType Leaf)) { return $false }
    if ((Get-Item -LiteralPath $file).Length -ne $expected) { return $false }
    return (Get-FileHash -LiteralPath $file -Algorithm SHA256).Hash.ToLowerInvariant() -eq $entry.sha256
}

function Remove-Package { Remove-Item -LiteralPath $file -Force -ErrorAction SilentlyContinue }

# One progress line at most every 2 seconds, and only when the amount grew.
function Show-DownloadProgress([double]$bytes) {
    $bytes = [Math]::Min($expected, $bytes)
    if ($bytes -le $script:shown -or ((Get-Date) - $script:last).TotalSeconds -lt 2) { return }
    $percent = [Math]::Min(99, [Math]::Floor($bytes * 100 / $expected))
    Write-Host ('[下载] {0:N0}%  {1:N1} / {2:N1} MB' -f $percent, ($bytes / 1MB), $mb)
    $script:shown = $bytes
    $script:last = Get-Date
}

# curl's progress meter rewrites its line with CR, so standard error is read
# one character at a time and every CR or LF ends a line.
function Invoke-Curl([string[]]$curlArgs, [long]$resumed) {
    $start = New-Object System.Diagnostics.ProcessStartInfo
    $start.FileName = $curl
    $start.Arguments = ($curlArgs | ForEach-Object { '"' + $_ + '"' }) -join ' '
    $start.UseShellExecute = $false
    $start.RedirectStandardError = $true
    $process = [System.Diagnostics.Process]::Start($start)
    $line = New-Object System.Text.StringBuilder
    $script:shown = -1
    $script:last = [datetime]::MinValue
    while (($c = $process.StandardError.Read()) -ge 0) {
        if ($c -ne 10 -and $c -ne 13) { [void]$line.Append([char]$c); continue }
        $text = $line.ToString()
        [void]$line.Clear()
        if ($text.StartsWith('curl:')) { Write-Host $text; continue }
        $f = -split $text
        if ($f.Count -ne 12 -or $f[0] -notmatch '^\d+$' -or $f[2] -notmatch '^\d+$' -or $f[3] -notmatch '^(\d+(\.\d+)?)([KMGT]?)$') { continue }
        $unit = 1
        if ($Matches[3]) { $unit = [Math]::Pow(1024, 'KMGT'.IndexOf($Matches[3].ToUpperInvariant()) + 1) }
        Show-DownloadProgress ($resumed + [double]$Matches[1] * $unit)
    }
    $process.WaitForExit()
    return $process.ExitCode
}

# The same download without curl, for a cache path that curl cannot write:
# it takes its arguments in the ANSI code page, .NET writes any path. The
# result reads like curl's: 0, 22 for an HTTP error, 28 for the time limit or
# any other failure.
function Invoke-WebDownload([string]$url, [int]$limit, [long]$resumed) {
    $script:shown = -1
    $script:last = [datetime]::MinValue
    $response = $null
    $out = $null
    try {
        $request = [System.Net.HttpWebRequest]::Create($url)
        $request.Timeout = 15000
        $request.ReadWriteTimeout = 30000
        if ($resumed -gt 0) { $request.AddRange($resumed) }
        $response = $request.GetResponse()
        $mode = [System.IO.FileMode]::Create
        if ($resumed -gt 0 -and [int]$response.StatusCode -eq 206) { $mode = [System.IO.FileMode]::Append } else { $resumed = 0 }
        $out = New-Object System.IO.FileStream($file, $mode, [System.IO.FileAccess]::Write)
        $in = $response.GetResponseStream()
        $buffer = New-Object byte[] 65536
        $deadline = (Get-Date).AddSeconds($limit)
        $got = $resumed
        while (($n = $in.Read($buffer, 0, $buffer.Length)) -gt 0) {
            $out.Write($buffer, 0, $n)
            $got += $n
            Show-DownloadProgress $got
            if ((Get-Date) -gt $deadline) { return 28 }
        }
        return 0
    } catch {
        # Like a curl failure: the attempt fails, the run goes on.
        Write-Host ('[下载] ' + $_.Exception.Message)
        $web = $_.Exception
        while ($null -ne $web -and $web -isnot [System.Net.WebException]) { $web = $web.InnerException }
        if ($null -ne $web -and $null -ne $web.Response) { return 22 }
        return 28
    } finally {
        if ($null -ne $out) { $out.Dispose() }
        if ($null -ne $response) { $response.Dispose() }
    }
}

try {
    $cache = Join-Path (Join-Path (Join-Path $env:LOCALAPPDATA 'Quorvel') 'CodexNetworkTest') 'downloads'
    [void](New-Item -ItemType Directory -Force -Path $cache)
    [void](New-Item -ItemType Directory -Force -Path $work)
    $file = Join-Path $cache ($entry.sha256 + '.zip')
    $curl = Join-Path $system 'curl.exe'
    Write-Host 'Codex 中文界面初始化'
    Write-Host ('[下载] 正在准备初始化组件，大小：{0:N1} MB' -f $mb)
    if (-not (Test-Path -LiteralPath $curl -PathType Leaf)) { throw 'DOWNLOAD01' }
    $verified = Test-Package
    $webOnly = $false
    if ($verified) { Write-Host '[下载] 已找到完整组件，跳过重复下载。' }
    foreach ($source in @('lanzou', 'server')) {
        if ($verified) { break }
        # A partial file or an error page of one source is never resumed by the other.
        Remove-Package
        if ($source -eq 'server') { Write-Host '[下载] 蓝奏云暂不可用，正在切换服务器下载。' }
        for ($attempt = 1; $attempt -le 3 -and -not $verified; $attempt++) {
            if ($attempt -gt 1) { Start-Sleep -Seconds 3 }
            $resumed = 0
            if ($source -eq 'lanzou') {
                Remove-Package
                $url = $entry.lanzou + '?refresh=1&attempt=' + $attempt
                $limit = 90
                Write-Host ('[下载] 蓝奏云下载路径，第 {0}/3 次尝试，正在重新解析...' -f $attempt)
            } else {
                $url = $entry.url
                $limit = 900
                Write-Host ('[下载] 服务器下载路径，第 {0}/3 次尝试...' -f $attempt)
                if (Test-Path -LiteralPath $file -PathType Leaf) { $resumed = (Get-Item -LiteralPath $file).Length }
            }
            $curlArgs = @('--fail', '--location', '--http1.1', '--show-error', '--connect-timeout', '15',
                '--max-time', "$limit", '--speed-limit', '1024', '--speed-time', '30')
            if ($attempt -gt 1) { $curlArgs += '--ipv4' }
            if ($resumed -gt 0) { $curlArgs += @('--continue-at', "$resumed") }
            $curlArgs += @('--output', $file, $url)
            if ($webOnly) {
                $code = Invoke-WebDownload $url $limit $resumed
            } else {
                $code = Invoke-Curl $curlArgs $resumed
                # 23: curl could not write the file, a cache path outside the
                # ANSI code page. The rest of the run downloads without curl.
                if ($code -eq 23) {
                    $webOnly = $true
                    Write-Host '[下载] curl 无法写入下载文件，改用 PowerShell 下载。'
                    $code = Invoke-WebDownload $url $limit $resumed
                }
            }
            if ($code -eq 0) {
                $verified = Test-Package
                if (-not $verified) {
                    Write-Host '[校验] 文件校验未通过，正在重新下载（编号：HASH01）。'
                    Remove-Package
                }
            } else {
                Write-Host ('[下载] 本次未完成，将自动重试或切换下载路径（编号：DL{0}）。' -f $code)
                # An HTTP error page or a range past the end must not be resumed.
                if ($code -eq 22 -or $code -eq 33) { Remove-Package }
            }
        }
    }
    if (-not $verified) { throw 'DOWNLOAD02' }
    Write-Host ('[下载] 100%  {0:N1} / {0:N1} MB' -f $mb)
    Write-Host '[校验] 文件校验通过。'
    Write-Host '[准备] 正在解压初始化组件...'
    Expand-Archive -LiteralPath $file -DestinationPath $work -Force
    Write-Host '[启动] 正在开始初始化...'
    $powershell = Join-Path (Join-Path (Join-Path $system 'WindowsPowerShell') 'v1.0') 'powershell.exe'
    $startScript = Join-Path (Join-Path $work 'network-test') 'start-windows.ps1'
    # Windows PowerShell turns redirected native error output into errors, which would stop this script.
    $ErrorActionPreference = 'Continue'
    # No pipe: the start script writes to the console itself, so prompts
    # without a line end, colours and Chinese text show as written.
    & $powershell -NoProfile -ExecutionPolicy Bypass -File $startScript 2>$null
    $result = $LASTEXITCODE
    $ErrorActionPreference = 'Stop'
} catch {
    Write-Host '[错误] 初始化组件准备失败，请重试或使用完整测试包（编号：BOOT01）。' -ForegroundColor Red
    $result = 1
} finally {
    Remove-Item -LiteralPath $work -Recurse -Force -ErrorAction SilentlyContinue
}
if ($result -ne 0) { [void](Read-Host '初始化未完成，按回车关闭此窗口') }
exit $result
