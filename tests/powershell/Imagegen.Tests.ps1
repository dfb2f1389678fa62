# The image-generation launcher's download step (its one PowerShell line, taken
# from the launcher the build made) under pwsh against the local shop, with a
# fake SystemRoot whose curl.exe logs its arguments and runs the real curl.

BeforeDiscovery {
    $script:Ready = $env:KESTRIVE_PWSH -and $env:KESTRIVE_IMAGEGEN_LAUNCHER -and $env:KESTRIVE_SHOP_EXE -and
        $env:KESTRIVE_SHOP_ROOT -and (Get-Command curl -CommandType Application -ErrorAction SilentlyContinue)
}

Describe 'Image-generation launcher download' -Skip:(-not $script:Ready) {
    BeforeAll {
        $script:Work = Join-Path $TestDrive 'imagegen'
        $script:System = Join-Path (Join-Path $script:Work 'win') 'System32'
        [void](New-Item -ItemType Directory -Force -Path $script:System)
        $realCurl = (Get-Command curl -CommandType Application | Select-Object -First 1).Source
        $script:Curl = Join-Path $script:System 'curl.exe'
        Set-Content -LiteralPath $script:Curl -Value "#!/bin/sh`nprintf '%s\n' `"`$*`" >> `"`$CURL_LOG`"`nexec '$realCurl' `"`$@`""
        & chmod +x $script:Curl

        . (Join-Path $PSScriptRoot 'ShopFixture.ps1')
        $script:Shop = Start-TestShop $script:Work
        $script:Vip = $script:Shop.Vip

        $lines = [IO.File]::ReadAllLines($env:KESTRIVE_IMAGEGEN_LAUNCHER)
        $script:Step = [regex]::Match($lines[9], '-Command "(.*)"$').Groups[1].Value
        $script:Path = '/imagegen-launchers/20260928-imagegen-skill1/windows-imagegen-launcher.ps1'
        $script:Digest = [regex]::Match(($lines -join "`n"), 'set "BOOTSTRAP_SHA256=([0-9a-f]{64})"').Groups[1].Value
        $script:Version = [regex]::Match(($lines -join "`n"), 'set "BOOTSTRAP_VERSION=([^"]+)"').Groups[1].Value

        function Set-Faults([object[]]$Faults) { Set-ShopFaults $script:Shop $Faults }
        function Get-Requests { Get-ShopRequests $script:Shop $script:Path }
        # Runs the step as the launcher does, with the variables the batch lines before it set.
        function Invoke-Step([string]$Digest = $script:Digest) {
            $folder = Join-Path $script:Work ([guid]::NewGuid().ToString('N'))
            [void](New-Item -ItemType Directory -Path $folder)
            $log = Join-Path $script:Work 'curl.log'
            Set-Content -LiteralPath $log -Value @()
            $target = Join-Path $folder 'Quorvel-ImageGen-20260928-imagegen-skill1-1-2.ps1'
            $vars = @{ SystemRoot = Split-Path -Parent $script:System; BOOTSTRAP_PS1 = $target; BOOTSTRAP_SHA256 = $Digest
                BOOTSTRAP_URL = $script:Vip + $script:Path; BOOTSTRAP_VERSION = $script:Version; CURL_LOG = $log }
            $before = @(Get-Requests).Count
            $lines = @(Invoke-WithEnvironment $vars {
                @(& $env:KESTRIVE_PWSH -NoLogo -NoProfile -Command $script:Step 2>&1 | ForEach-Object { "$_" })
            })
            $code = $LASTEXITCODE
            $requests = @(Get-Requests)
            [pscustomobject]@{ Code = $code; Lines = $lines; Target = $target; Folder = $folder
                Curl = @(Get-Content -LiteralPath $log | Where-Object { $_ })
                Requests = @($requests | Select-Object -Skip $before) }
        }
    }
    AfterAll {
        if ($script:Shop) { Stop-Process -Id $script:Shop.Process.Id -Force -ErrorAction SilentlyContinue }
    }
    BeforeEach { Set-Faults @() }

    It 'is one line that parses' {
        $script:Step | Should -Not -BeNullOrEmpty
        $errors = $null
        [void][System.Management.Automation.Language.Parser]::ParseInput($script:Step, [ref]$null, [ref]$errors)
        $errors | Should -BeNullOrEmpty
    }

    It 'fetches with curl, checks the digest and puts the script in place' {
        $run = Invoke-Step
        $run.Code | Should -Be 0
        $run.Lines | Should -Be @('[download] Launcher: curl, attempt 1/3...', '[verify] Launcher SHA256 OK.')
        (Get-FileHash -LiteralPath $run.Target -Algorithm SHA256).Hash | Should -Be $script:Digest
        Test-Path -LiteralPath "$($run.Target).part" | Should -BeFalse
        $run.Curl.Count | Should -Be 1
        $run.Curl[0] | Should -Match '^--fail --location --silent --http1\.1 --connect-timeout 15 --max-time 60 --speed-limit 64 --speed-time 20 '
        $run.Curl[0] | Should -Match ('\?v=' + [regex]::Escape($script:Version) + '&cb=[0-9a-f]{32}$')
    }

    It 'tries curl three times, then PowerShell three times, and runs nothing when the digest differs' {
        $run = Invoke-Step -Digest ('0' * 64)
        $run.Code | Should -Be 1
        @($run.Lines | Where-Object { $_ -like '`[download`] Launcher: *' }) | Should -Be @(
            '[download] Launcher: curl, attempt 1/3...', '[download] Launcher: curl, attempt 2/3...',
            '[download] Launcher: curl, attempt 3/3...', '[download] Launcher: PowerShell, attempt 1/3...',
            '[download] Launcher: PowerShell, attempt 2/3...', '[download] Launcher: PowerShell, attempt 3/3...')
        @($run.Lines | Where-Object { $_ -eq '[download] Connection interrupted or file verification failed. Retrying...' }).Count | Should -Be 6
        $run.Lines[-1] | Should -Be '[error] Launcher download failed. Check your network and run this launcher again. Installation has not started.'
        $run.Requests.Count | Should -Be 6
        @($run.Requests | Select-Object -Last 3 | ForEach-Object { $_.headers.'Cache-Control' }) | Should -Be @('no-cache', 'no-cache', 'no-cache')
        @(Get-ChildItem -LiteralPath $run.Folder).Count | Should -Be 0
    }

    It 'falls back to PowerShell without curl and retries a corrupt download' {
        Move-Item -LiteralPath $script:Curl -Destination "$script:Curl.away"
        try {
            Set-Faults @(@{ path = $script:Path; fault = 'corrupt'; times = 1 })
            $run = Invoke-Step
        } finally { Move-Item -LiteralPath "$script:Curl.away" -Destination $script:Curl }
        $run.Code | Should -Be 0
        $run.Lines | Should -Be @('[download] Launcher: PowerShell, attempt 1/3...',
            '[download] Connection interrupted or file verification failed. Retrying...',
            '[download] Launcher: PowerShell, attempt 2/3...', '[verify] Launcher SHA256 OK.')
        (Get-FileHash -LiteralPath $run.Target -Algorithm SHA256).Hash | Should -Be $script:Digest
        $run.Requests.Count | Should -Be 2
    }
}
