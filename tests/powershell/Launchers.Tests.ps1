# The installer launchers' download step (src/assets/installer-launchers/download.ps1,
# the text every built launcher carries after its "#quorvel-download" line)
# against a local shop of its own: curl first, then PowerShell's web request,
# three tries each, and the digest checked before the file is put in place.
# Each run is a pwsh process of its own, as the launcher's PowerShell is.

Describe 'Installer launcher download' {
    BeforeAll {
        $script:Download = Join-Path $PSScriptRoot '../../src/assets/installer-launchers/download.ps1'
        $script:Work = Join-Path ([IO.Path]::GetTempPath()) ('kestrive-launchers-' + [guid]::NewGuid().ToString('N'))
        $null = New-Item -ItemType Directory -Path $script:Work
        $root = Join-Path $script:Work 'root'
        $null = New-Item -ItemType Directory -Path (Join-Path $root 'launchers')
        $script:Bootstrap = "Write-Host 'bootstrap'`n"
        Set-Content -LiteralPath (Join-Path $root 'launchers/boot.ps1') -Value $script:Bootstrap -NoNewline
        $sha = [Security.Cryptography.SHA256]::Create()
        $script:Digest = ([BitConverter]::ToString($sha.ComputeHash([Text.Encoding]::UTF8.GetBytes($script:Bootstrap))) -replace '-', '')

        $ports = Join-Path $script:Work 'ports'
        $script:Shop = Start-Process -FilePath $env:KESTRIVE_SHOP_EXE -PassThru -RedirectStandardOutput (Join-Path $script:Work 'shop.out') `
            -ArgumentList @('--root', $root, '--vip-port', '0', '--tokyo-port', '0', '--port-file', $ports, '--test-faults')
        for ($i = 0; $i -lt 100 -and -not (Test-Path -LiteralPath $ports); $i++) { Start-Sleep -Milliseconds 100 }
        $script:Vip = ((Get-Content -LiteralPath $ports) | Where-Object { $_ -like 'vip *' }).Split(' ')[1]

        # curl.exe in a fake System32 that logs each call and then runs the real curl,
        # or fails at once as a missing network would.
        $script:SystemRoot = Join-Path $script:Work 'Windows'
        $system32 = Join-Path $script:SystemRoot 'System32'
        $null = New-Item -ItemType Directory -Path $system32
        $script:CurlLog = Join-Path $script:Work 'curl.log'
        $script:Curl = Join-Path $system32 'curl.exe'
        $realCurl = (Get-Command curl -CommandType Application | Select-Object -First 1).Source

        function global:Set-Curl([string]$Behaviour) {
            $body = if ($Behaviour -eq 'fail') { 'exit 7' } else { "exec '$realCurl' `"`$@`"" }
            Set-Content -LiteralPath $script:Curl -Value "#!/bin/sh`necho call >> '$($script:CurlLog)'`n$body`n"
            chmod +x $script:Curl
        }
        function global:Set-Faults([string]$Json) {
            $null = Invoke-WebRequest -UseBasicParsing -Method Post -Uri ($script:Vip + '/_shop/faults') -ContentType 'application/json' -Body $Json
        }
        function global:Get-BootRequests {
            $all = (Invoke-WebRequest -UseBasicParsing -Uri ($script:Vip + '/_shop/requests')).Content | ConvertFrom-Json
            @($all | Where-Object { $_.path -eq '/launchers/boot.ps1' })
        }
        # One run of the download step as a launcher starts it; its exit code and output.
        function global:Invoke-Download([string]$Target, [string]$Digest = $script:Digest) {
            $env:QUORVEL_URL = $script:Vip + '/launchers/boot.ps1'
            $env:QUORVEL_VERSION = '20261005-test'
            $env:QUORVEL_BOOTSTRAP = $Target
            $env:QUORVEL_BOOTSTRAP_SHA256 = $Digest
            $env:SystemRoot = $script:SystemRoot
            $output = & (Join-Path $PSHOME 'pwsh') -NoLogo -NoProfile -NonInteractive -File $script:Download 2>&1
            [pscustomobject]@{ Code = $LASTEXITCODE; Output = ($output -join "`n") }
        }
    }
    AfterAll {
        Remove-Item Env:QUORVEL_URL, Env:QUORVEL_VERSION, Env:QUORVEL_BOOTSTRAP, Env:QUORVEL_BOOTSTRAP_SHA256 -ErrorAction SilentlyContinue
        if ($script:Shop) { Stop-Process -Id $script:Shop.Id -ErrorAction SilentlyContinue; $script:Shop.WaitForExit() }
        Remove-Item -LiteralPath $script:Work -Recurse -Force -ErrorAction SilentlyContinue
    }
    BeforeEach {
        Remove-Item -LiteralPath $script:CurlLog -ErrorAction SilentlyContinue
        Set-Faults '[]'
        $script:Before = (Get-BootRequests).Count
        $script:Target = Join-Path $script:Work ("Quorvel-Bootstrap-" + [guid]::NewGuid().ToString('N') + '.ps1')
    }

    It 'fetches with curl, checks the digest in any case and puts the file in place' {
        Set-Curl 'real'
        $run = Invoke-Download $script:Target $script:Digest.ToLowerInvariant()
        $run.Code | Should -Be 0
        $run.Output | Should -Match ([regex]::Escape('[verify] Launcher SHA256 OK.'))
        Get-Content -LiteralPath $script:Target -Raw | Should -Be $script:Bootstrap
        Test-Path -LiteralPath ($script:Target + '.part') | Should -BeFalse
        @(Get-Content -LiteralPath $script:CurlLog).Count | Should -Be 1
        $seen = @(Get-BootRequests)[$script:Before]
        $seen.headers.'Cache-Control' | Should -Be 'no-cache'
    }

    It 'tries curl three times, then the web request, each try with its own cache-busting query' {
        Set-Curl 'real'
        Set-Faults '[{"path":"/launchers/boot.ps1","fault":"status","status":503,"times":4}]'
        $run = Invoke-Download $script:Target
        $run.Code | Should -Be 0
        @(Get-Content -LiteralPath $script:CurlLog).Count | Should -Be 3
        (Get-BootRequests).Count - $script:Before | Should -Be 5
        ([regex]::Matches($run.Output, 'Connection interrupted or file verification failed')).Count | Should -Be 4
        Test-Path -LiteralPath $script:Target | Should -BeTrue
    }

    It 'falls back to the web request when curl cannot connect' {
        Set-Curl 'fail'
        $run = Invoke-Download $script:Target
        $run.Code | Should -Be 0
        @(Get-Content -LiteralPath $script:CurlLog).Count | Should -Be 3
        (Get-BootRequests).Count - $script:Before | Should -Be 1
    }

    It 'refuses a file whose digest differs, six times, and leaves nothing to run' {
        Set-Curl 'real'
        Set-Faults '[{"path":"/launchers/boot.ps1","fault":"corrupt"}]'
        $run = Invoke-Download $script:Target
        $run.Code | Should -Be 1
        ([regex]::Matches($run.Output, 'SHA256_MISMATCH')).Count | Should -Be 6
        $run.Output | Should -Match ([regex]::Escape('[error] Launcher download failed. Check your network and run this launcher again. Installation has not started.'))
        Test-Path -LiteralPath $script:Target | Should -BeFalse
        Test-Path -LiteralPath ($script:Target + '.part') | Should -BeFalse
    }

    It 'refuses an empty file' {
        Set-Curl 'fail'
        Set-Faults '[{"path":"/launchers/boot.ps1","fault":"size","bytes":0}]'
        $run = Invoke-Download $script:Target
        $run.Code | Should -Be 1
        ([regex]::Matches($run.Output, 'FILE_EMPTY')).Count | Should -Be 3
        Test-Path -LiteralPath $script:Target | Should -BeFalse
    }

    It 'is carried unchanged by every built launcher, after the batch part' {
        $text = (Get-Content -LiteralPath $script:Download -Raw) -replace "`r`n", "`n"
        $launchers = @(Get-ChildItem -LiteralPath $env:KESTRIVE_LAUNCHERS -Recurse -Filter '*.cmd')
        $launchers.Count | Should -Be 8
        foreach ($launcher in $launchers) {
            $built = [IO.File]::ReadAllText($launcher.FullName)
            $built | Should -Not -Match "[^`r]`n"
            $at = $built.LastIndexOf('#quorvel-download')
            ($built.Substring($at) -replace "`r`n", "`n") | Should -Be $text
            $built.Substring(0, $at) | Should -Match 'exit /b %INSTALLER_RC%\s*$'
        }
    }
}
