# The Chinese initialization script as the program carries it (the build's
# text, package table filled in), run under pwsh against the local shop. A
# fake SystemRoot holds curl.exe, a shell script in front of the real curl
# that can print a progress line or end with a given code instead (a plan
# file, one step a call), and a powershell.exe that shows which package's
# start script it was given and exits with QUORVEL_SAMPLE_EXIT.

BeforeDiscovery {
    $script:Ready = $env:KESTRIVE_PWSH -and $env:KESTRIVE_CHINESE_SCRIPT -and $env:KESTRIVE_SHOP_EXE -and $env:KESTRIVE_SHOP_ROOT -and
        (Get-Command curl -CommandType Application -ErrorAction SilentlyContinue)
}

Describe 'Chinese initialization script' -Skip:(-not $script:Ready) {
    BeforeAll {
        $script:Work = Join-Path $TestDrive 'chinese'
        $script:System = Join-Path (Join-Path $script:Work 'win') 'System32'
        $psFolder = Join-Path (Join-Path $script:System 'WindowsPowerShell') 'v1.0'
        [void](New-Item -ItemType Directory -Force -Path $psFolder)
        $realCurl = (Get-Command curl -CommandType Application | Select-Object -First 1).Source
        $curl = Join-Path $script:System 'curl.exe'
        Set-Content -LiteralPath $curl -Value @"
#!/bin/sh
printf '%s\n' "`$*" >> "`$CURL_LOG"
# Like the inbox curl.exe, which takes its arguments in the ANSI code page: an
# output path outside it cannot be written.
out=''; prev=''
for a; do [ "`$prev" = --output ] && out="`$a"; prev="`$a"; done
if printf '%s' "`$out" | LC_ALL=C grep -q '[^ -~]'; then echo 'curl: (23) Failure writing output to destination' >&2; exit 23; fi
step=''
if [ -s "`$CURL_PLAN" ]; then step=`$(head -n 1 "`$CURL_PLAN"); sed -i 1d "`$CURL_PLAN"; fi
case "`$step" in
    meter:*) printf '\r%s\r' "`${step#meter:}" >&2 ;;
    [0-9]*) echo "curl: (`$step) injected" >&2; exit "`$step" ;;
esac
exec '$realCurl' "`$@"
"@
        Set-Content -LiteralPath (Join-Path $psFolder 'powershell.exe') -Value @'
#!/bin/sh
for last; do :; done
echo "start script of $(cat "$(dirname "$last")/architecture.txt")"
exit "${QUORVEL_SAMPLE_EXIT:-0}"
'@
        & chmod +x $curl (Join-Path $psFolder 'powershell.exe')

        # The shop on free ports; the script's tokyo origin is turned into the test shop's.
        . (Join-Path $PSScriptRoot 'ShopFixture.ps1')
        $script:Shop = Start-TestShop $script:Work
        $script:Tokyo = $script:Shop.Tokyo
        $text = [IO.File]::ReadAllText($env:KESTRIVE_CHINESE_SCRIPT)
        $configured = [regex]::Match($text, '"url":"(https?://[^/"]+)/network-test/').Groups[1].Value
        $script:Text = $text.Replace($configured, $script:Tokyo)
        $script:Packages = [regex]::Match($text, "(?s)@'\r?\n(.*?)\r?\n'@").Groups[1].Value | ConvertFrom-Json
        $script:Pwsh = $env:KESTRIVE_PWSH

        function Set-Faults([object[]]$Faults) { Set-ShopFaults $script:Shop $Faults }
        function Get-Requests([string]$Like) { Get-ShopRequests $script:Shop $Like }
        # A fresh user: its own cache and temporary folder.
        function New-User([string]$Name = '') {
            $root = Join-Path $script:Work ($Name + [guid]::NewGuid().ToString('N'))
            $user = @{ Local = Join-Path $root 'local'; Temp = Join-Path $root 'temp' }
            [void](New-Item -ItemType Directory -Force -Path $user.Local, $user.Temp)
            $user.Cache = Join-Path (Join-Path (Join-Path $user.Local 'Quorvel') 'CodexNetworkTest') 'downloads'
            return $user
        }
        # Runs the script as the program does (-EncodedCommand) with Enter waiting on standard input.
        function Invoke-Init($User, [string[]]$Plan = @(), [hashtable]$Environment = @{}) {
            $planFile = Join-Path $script:Work 'curl.plan'
            $log = Join-Path $script:Work 'curl.log'
            Set-Content -LiteralPath $planFile -Value $Plan
            Set-Content -LiteralPath $log -Value @()
            $vars = @{ SystemRoot = Split-Path -Parent $script:System; LOCALAPPDATA = $User.Local; TEMP = $User.Temp
                PROCESSOR_ARCHITECTURE = 'AMD64'; PROCESSOR_ARCHITEW6432 = $null; QUORVEL_SAMPLE_EXIT = $null
                CURL_PLAN = $planFile; CURL_LOG = $log }
            foreach ($k in $Environment.Keys) { $vars[$k] = $Environment[$k] }
            $encoded = [Convert]::ToBase64String([Text.Encoding]::Unicode.GetBytes($script:Text))
            $lines = @(Invoke-WithEnvironment $vars {
                @("`n" | & $script:Pwsh -NoLogo -NoProfile -EncodedCommand $encoded 2>&1 | ForEach-Object { "$_" })
            })
            $code = $LASTEXITCODE
            [pscustomobject]@{ Code = $code; Lines = $lines; Text = $lines -join "`n"
                Curl = @(Get-Content -LiteralPath $log | Where-Object { $_ }) }
        }
        function Get-Digest([string]$Path) { (Get-FileHash -LiteralPath $Path -Algorithm SHA256).Hash.ToLowerInvariant() }
    }
    AfterAll {
        if ($script:Shop) { Stop-Process -Id $script:Shop.Process.Id -Force -ErrorAction SilentlyContinue }
    }
    BeforeEach { Set-Faults @() }

    It 'fetches from Lanzou, checks, unpacks and starts; a second run finds the cache and asks nothing' {
        $user = New-User
        $lanzou = Get-Requests '/lanzou-download/*'
        # A 32-bit PowerShell on 64-bit Windows: the machine's architecture counts.
        $arch = @{ PROCESSOR_ARCHITECTURE = 'x86'; PROCESSOR_ARCHITEW6432 = 'AMD64' }
        # 0.5 KiB of the 1018-byte package received: 50 %.
        $first = Invoke-Init $user -Plan @('meter: 50  1018   50   0.5k    0     0    289      0  0:00:03  0:00:01  0:00:02   289') -Environment $arch
        $first.Code | Should -Be 0
        $first.Lines | Should -Contain 'Codex 中文界面初始化'
        $first.Lines | Should -Contain '[下载] 蓝奏云下载路径，第 1/3 次尝试，正在重新解析...'
        $first.Lines | Should -Contain '[下载] 50%  0.0 / 0.0 MB'
        $first.Lines | Should -Contain '[校验] 文件校验通过。'
        $first.Lines | Should -Contain 'start script of windows_amd64'
        $first.Curl[0] | Should -Match '--max-time 90 '
        $first.Curl[0] | Should -Not -Match 'ipv4'
        $first.Curl[0] | Should -Match ([regex]::Escape('zh-windows_amd64-20260924-autoclose1?refresh=1&attempt=1'))
        @(Get-Requests '/lanzou-download/*').Count | Should -Be ($lanzou.Count + 1)
        $cached = Join-Path $user.Cache ($script:Packages.windows_amd64.sha256 + '.zip')
        Get-Digest $cached | Should -Be $script:Packages.windows_amd64.sha256
        @(Get-ChildItem -LiteralPath $user.Temp).Count | Should -Be 0

        $before = @(Get-Requests '*').Count
        $second = Invoke-Init $user
        $second.Code | Should -Be 0
        $second.Lines | Should -Contain '[下载] 已找到完整组件，跳过重复下载。'
        $second.Curl.Count | Should -Be 0
        @(Get-Requests '*').Count | Should -Be $before
    }

    It 'takes the ARM64 package on ARM64' {
        $run = Invoke-Init (New-User) -Environment @{ PROCESSOR_ARCHITECTURE = 'ARM64' }
        $run.Code | Should -Be 0
        $run.Lines | Should -Contain 'start script of windows_arm64'
        $run.Curl[0] | Should -Match 'zh-windows_arm64'
    }

    It 'replaces a cached file of the right size but the wrong digest, and refetches a corrupt download' {
        $user = New-User
        [void](New-Item -ItemType Directory -Force -Path $user.Cache)
        $cached = Join-Path $user.Cache ($script:Packages.windows_amd64.sha256 + '.zip')
        [IO.File]::WriteAllBytes($cached, [byte[]]::new([int]$script:Packages.windows_amd64.bytes))
        Set-Faults @(@{ path = '/lanzou-download/*'; fault = 'corrupt'; times = 1 })
        $run = Invoke-Init $user
        $run.Code | Should -Be 0
        $run.Lines | Should -Not -Contain '[下载] 已找到完整组件，跳过重复下载。'
        $run.Lines | Should -Contain '[校验] 文件校验未通过，正在重新下载（编号：HASH01）。'
        $run.Lines | Should -Contain '[下载] 蓝奏云下载路径，第 2/3 次尝试，正在重新解析...'
        $run.Curl[1] | Should -Match '--ipv4'
        Get-Digest $cached | Should -Be $script:Packages.windows_amd64.sha256
    }

    It 'turns to the server after three Lanzou failures and resumes its partial file' {
        $user = New-User
        Set-Faults @(@{ path = '/lanzou-download/*'; fault = 'status'; status = 404 },
            @{ path = '/network-test/*'; fault = 'stall'; after = 300; seconds = 1; times = 1 })
        $server = @(Get-Requests '/network-test/*').Count
        $run = Invoke-Init $user
        $run.Code | Should -Be 0
        @($run.Lines | Where-Object { $_ -eq '[下载] 本次未完成，将自动重试或切换下载路径（编号：DL22）。' }).Count | Should -Be 3
        $run.Lines | Should -Contain '[下载] 蓝奏云暂不可用，正在切换服务器下载。'
        $run.Lines | Should -Contain '[下载] 服务器下载路径，第 1/3 次尝试...'
        $run.Lines | Should -Contain '[下载] 本次未完成，将自动重试或切换下载路径（编号：DL18）。'
        $run.Curl[3] | Should -Match '--max-time 900 '
        $run.Curl[4] | Should -Match '--continue-at 300 '
        # The resumed bytes count from the start: 300 of 1018 before anything new arrived.
        $run.Lines | Should -Contain '[下载] 29%  0.0 / 0.0 MB'
        $requests = @(Get-Requests '/network-test/*')
        $requests.Count | Should -Be ($server + 2)
        $requests[-1].headers.Range | Should -Be 'bytes=300-'
    }

    It 'drops a partial server file after curl exit <Code> instead of resuming it' -TestCases @(
        @{ Code = 22; Plan = @('7', '7', '7', 'real', 'real', 'real'); Fault = @{ path = '/network-test/*'; fault = 'status'; status = 404; times = 1 } }
        @{ Code = 33; Plan = @('7', '7', '7', 'real', '33', 'real'); Fault = $null }
    ) {
        param($Code, $Plan, $Fault)
        $stall = @{ path = '/network-test/*'; fault = 'stall'; after = 300; seconds = 1; times = 1 }
        $faults = @($stall)
        if ($Fault) { $faults += $Fault }
        Set-Faults $faults
        $run = Invoke-Init (New-User) -Plan $Plan
        $run.Code | Should -Be 0
        $run.Lines | Should -Contain "[下载] 本次未完成，将自动重试或切换下载路径（编号：DL$Code）。"
        $run.Curl.Count | Should -Be 6
        $run.Curl[5] | Should -Not -Match 'continue-at'
        (@(Get-Requests '/network-test/*')[-1].headers.PSObject.Properties.Name) | Should -Not -Contain 'Range'
    }

    It 'downloads without curl when curl cannot write into a profile path outside the ANSI code page: <Case>' -TestCases @(
        @{ Case = 'from Lanzou'; Faults = @(); Lanzou = 1; Server = 0; Failures = 0 }
        @{ Case = 'Lanzou failing, then the server'; Faults = @(@{ path = '/lanzou-download/*'; fault = 'status'; status = 404 })
            Lanzou = 3; Server = 1; Failures = 3 }
    ) {
        param($Case, $Faults, $Lanzou, $Server, $Failures)
        Set-Faults $Faults
        $user = New-User '用户 & ^''x'' '
        $before = @{ Lanzou = @(Get-Requests '/lanzou-download/*').Count; Server = @(Get-Requests '/network-test/*').Count }
        $run = Invoke-Init $user
        $run.Code | Should -Be 0
        $run.Lines | Should -Contain 'curl: (23) Failure writing output to destination'
        $run.Lines | Should -Contain '[下载] curl 无法写入下载文件，改用 PowerShell 下载。'
        @($run.Lines | Where-Object { $_ -eq '[下载] 本次未完成，将自动重试或切换下载路径（编号：DL22）。' }).Count | Should -Be $Failures
        $run.Lines | Should -Contain '[校验] 文件校验通过。'
        $run.Curl.Count | Should -Be 1
        @(Get-Requests '/lanzou-download/*').Count | Should -Be ($before.Lanzou + $Lanzou)
        @(Get-Requests '/network-test/*').Count | Should -Be ($before.Server + $Server)
        Get-Digest (Join-Path $user.Cache ($script:Packages.windows_amd64.sha256 + '.zip')) | Should -Be $script:Packages.windows_amd64.sha256
    }

    It 'starts the package''s script straight on the console, its error output discarded' {
        # A pipe would hold back prompts without a line end and drop colours.
        $ast = [System.Management.Automation.Language.Parser]::ParseInput($script:Text, [ref]$null, [ref]$null)
        $calls = @($ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.CommandAst] -and
                    $n.InvocationOperator -eq 'Ampersand' -and $n.CommandElements[0].Extent.Text -eq '$powershell' }, $true))
        $calls.Count | Should -Be 1
        $calls[0].Parent.PipelineElements.Count | Should -Be 1
        @($calls[0].Redirections | ForEach-Object { $_.Extent.Text }) | Should -Be @('2>$null')
    }

    It 'fails with <Case>' -TestCases @(
        @{ Case = 'a start script exiting 5'; Plan = @(); Environment = @{ QUORVEL_SAMPLE_EXIT = '5' }; Code = 5; Boot = $false; Prompt = $true }
        @{ Case = 'nothing verified'; Plan = @('7', '7', '7', '7', '7', '7'); Environment = @{}; Code = 1; Boot = $true; Prompt = $true }
        @{ Case = 'an unsupported processor'; Plan = @(); Environment = @{ PROCESSOR_ARCHITECTURE = 'x86' }; Code = 1; Boot = $false; Prompt = $false }
    ) {
        param($Case, $Plan, $Environment, $Code, $Boot, $Prompt)
        $user = New-User
        $run = Invoke-Init $user -Plan $Plan -Environment $Environment
        $run.Code | Should -Be $Code
        ($run.Text -match '初始化组件准备失败，请重试或使用完整测试包（编号：BOOT01）') | Should -Be $Boot
        ($run.Text -match '初始化未完成，按回车关闭此窗口') | Should -Be $Prompt
        if ($Case -eq 'an unsupported processor') {
            $run.Lines | Should -Be @('Only x64 and ARM64 Windows are supported.')
        }
        @(Get-ChildItem -LiteralPath $user.Temp).Count | Should -Be 0
        if ($Boot) { Test-Path -LiteralPath (Join-Path $user.Cache ($script:Packages.windows_amd64.sha256 + '.zip')) | Should -BeFalse }
    }

    It 'fails before any download without curl' {
        $curl = Join-Path $script:System 'curl.exe'
        Move-Item -LiteralPath $curl -Destination "$curl.away"
        try { $run = Invoke-Init (New-User) } finally { Move-Item -LiteralPath "$curl.away" -Destination $curl }
        $run.Code | Should -Be 1
        $run.Lines | Should -Contain '[错误] 初始化组件准备失败，请重试或使用完整测试包（编号：BOOT01）。'
        $run.Curl.Count | Should -Be 0
    }
}
