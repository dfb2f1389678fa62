# The installer launchers' download step (src/assets/installer-launchers/download.ps1,
# the text every built launcher carries after its "#quorvel-download" line)
# against a local shop of its own that serves the build's publish folder: curl
# first, then PowerShell's web request, three tries each, and the digest checked
# before the file is put in place. The values a launcher passes to the step
# (version, address, digest) are read from the built launcher, and the file it
# must end with is what the shop serves. Each run is a pwsh process of its own,
# as the launcher's PowerShell is.

Describe 'Installer launcher download' {
    BeforeAll {
        $script:Download = Join-Path $PSScriptRoot '../../src/assets/installer-launchers/download.ps1'
        $script:Work = Join-Path ([IO.Path]::GetTempPath()) ('kestrive-launchers-' + [guid]::NewGuid().ToString('N'))
        $null = New-Item -ItemType Directory -Path $script:Work

        # The "set" lines of a built launcher, the origin left as the launcher
        # writes it: QUORVEL_URL becomes "%QUORVEL_INSTALLER_ORIGIN%/<path>".
        function global:Get-LauncherSettings([string]$Path) {
            $settings = @{}
            foreach ($line in [IO.File]::ReadAllLines($Path)) {
                if ($line -match '^set "(QUORVEL_[A-Z0-9_]+)=(.*)"$') { $settings[$Matches[1]] = $Matches[2] }
            }
            $settings
        }
        function global:Get-ServedPath([string]$Url) {
            $prefix = '%QUORVEL_INSTALLER_ORIGIN%'
            $Url.StartsWith($prefix) | Should -BeTrue -Because $Url
            $Url.Substring($prefix.Length)
        }
        function global:Get-Sha256([byte[]]$Bytes) {
            $sha = [Security.Cryptography.SHA256]::Create()
            try { ([BitConverter]::ToString($sha.ComputeHash($Bytes)) -replace '-', '').ToLowerInvariant() } finally { $sha.Dispose() }
        }

        $ports = Join-Path $script:Work 'ports'
        $script:Shop = Start-Process -FilePath $env:KESTRIVE_SHOP_EXE -PassThru -RedirectStandardOutput (Join-Path $script:Work 'shop.out') `
            -ArgumentList @('--root', $env:KESTRIVE_SHOP_ROOT, '--vip-port', '0', '--tokyo-port', '0', '--port-file', $ports, '--test-faults')
        for ($i = 0; $i -lt 100 -and -not (Test-Path -LiteralPath $ports); $i++) { Start-Sleep -Milliseconds 100 }
        $script:Origins = @{}
        foreach ($line in Get-Content -LiteralPath $ports) { $script:Origins[$line.Split(' ')[0]] = $line.Split(' ')[1] }
        $script:Vip = $script:Origins['vip']

        # The runs below are the vip ChatGPT launcher's, with what it names.
        $script:Launcher = Get-LauncherSettings (Join-Path $env:KESTRIVE_LAUNCHERS 'vip/codex.cmd')
        $script:BootPath = Get-ServedPath $script:Launcher['QUORVEL_URL']
        $script:Digest = $script:Launcher['QUORVEL_BOOTSTRAP_SHA256']
        $script:Served = (Invoke-WebRequest -UseBasicParsing -Uri ($script:Vip + $script:BootPath)).RawContentStream.ToArray()
        $script:Served.Length | Should -BeGreaterThan 0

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
            @($all | Where-Object { $_.path -eq $script:BootPath })
        }
        function global:Get-BootFault([string]$Rest) {
            '[{"path":"' + $script:BootPath + '",' + $Rest + '}]'
        }
        # One run of the download step as the launcher starts it, with the
        # launcher's values and this shop's origin; its exit code and output.
        function global:Invoke-Download([string]$Target, [string]$Digest = $script:Digest) {
            $env:QUORVEL_URL = $script:Vip + $script:BootPath
            $env:QUORVEL_VERSION = $script:Launcher['QUORVEL_VERSION']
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
        $run = Invoke-Download $script:Target $script:Digest.ToUpperInvariant()
        $run.Code | Should -Be 0
        $run.Output | Should -Match ([regex]::Escape('[verify] Launcher SHA256 OK.'))
        $got = [IO.File]::ReadAllBytes($script:Target)
        $got.Length | Should -Be $script:Served.Length
        Get-Sha256 $got | Should -BeExactly (Get-Sha256 $script:Served)
        Test-Path -LiteralPath ($script:Target + '.part') | Should -BeFalse
        @(Get-Content -LiteralPath $script:CurlLog).Count | Should -Be 1
        $seen = @(Get-BootRequests)[$script:Before]
        $seen.headers.'Cache-Control' | Should -Be 'no-cache'
    }

    It 'tries curl three times, then the web request, each try with its own cache-busting query' {
        Set-Curl 'real'
        Set-Faults (Get-BootFault '"fault":"status","status":503,"times":4')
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
        Set-Faults (Get-BootFault '"fault":"corrupt"')
        $run = Invoke-Download $script:Target
        $run.Code | Should -Be 1
        ([regex]::Matches($run.Output, 'SHA256_MISMATCH')).Count | Should -Be 6
        $run.Output | Should -Match ([regex]::Escape('[error] Launcher download failed. Check your network and run this launcher again. Installation has not started.'))
        Test-Path -LiteralPath $script:Target | Should -BeFalse
        Test-Path -LiteralPath ($script:Target + '.part') | Should -BeFalse
    }

    It 'refuses an empty file' {
        Set-Curl 'fail'
        Set-Faults (Get-BootFault '"fault":"size","bytes":0')
        $run = Invoke-Download $script:Target
        $run.Code | Should -Be 1
        ([regex]::Matches($run.Output, 'FILE_EMPTY')).Count | Should -Be 3
        Test-Path -LiteralPath $script:Target | Should -BeFalse
    }

    # The launchers' digests come from the build's files; the oracle here is
    # what each origin actually serves at the paths the launcher names.
    It 'names, in every built launcher, files the shop serves, with their digests' {
        $launchers = @(Get-ChildItem -LiteralPath $env:KESTRIVE_LAUNCHERS -Recurse -Filter '*.cmd')
        $launchers.Count | Should -Be 8
        foreach ($launcher in $launchers) {
            $settings = Get-LauncherSettings $launcher.FullName
            $origin = $script:Origins[$launcher.Directory.Name]
            $origin | Should -Not -BeNullOrEmpty -Because $launcher.FullName
            $pairs = @(@{ Url = 'QUORVEL_URL'; Digest = 'QUORVEL_BOOTSTRAP_SHA256' })
            if ($settings.ContainsKey('QUORVEL_PACKAGE_URL')) { $pairs += @{ Url = 'QUORVEL_PACKAGE_URL'; Digest = 'QUORVEL_PACKAGE_SHA256' } }
            foreach ($pair in $pairs) {
                $path = Get-ServedPath $settings[$pair.Url]
                $served = Invoke-WebRequest -UseBasicParsing -Uri ($origin + $path)
                $served.StatusCode | Should -Be 200 -Because "$($launcher.FullName) $path"
                Get-Sha256 $served.RawContentStream.ToArray() | Should -BeExactly $settings[$pair.Digest].ToLowerInvariant() -Because "$($launcher.FullName) $path"
            }
        }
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
